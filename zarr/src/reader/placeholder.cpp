#include "zarr/storage.hpp"
