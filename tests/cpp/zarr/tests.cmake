# The Zarr corpus is written by zarr-python before the reader tests run.
add_test(NAME zarr_fixtures
         COMMAND ${Python_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/make_fixtures.py
                 ${CMAKE_CURRENT_BINARY_DIR}/data/zarr)
set_tests_properties(zarr_fixtures PROPERTIES FIXTURES_SETUP zarr_corpus)
list(APPEND area_test_properties FIXTURES_REQUIRED zarr_corpus)
# The blosc test compresses with every inner compressor the library offers, snappy included
# (which zarr-python's numcodecs cannot write).
target_link_libraries(test_zarr PRIVATE PkgConfig::BLOSC)
# The AnnData stores are written by anndata before the AnnData reader tests run.
add_test(NAME adata_fixtures
         COMMAND ${Python_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/make_adata_fixtures.py
                 ${CMAKE_CURRENT_BINARY_DIR}/data/adata)
set_tests_properties(adata_fixtures PROPERTIES FIXTURES_SETUP adata_stores)
list(APPEND area_test_properties FIXTURES_REQUIRED adata_stores)
