# The layer reference test reads docs/layers.md and walks the layer registry. The registrations
# are load-time constructors that nothing references, so they are compiled into this executable
# (the module links their libraries whole instead).
target_sources(test_layers PRIVATE
  ${PROJECT_SOURCE_DIR}/core/src/layers/registrations.cpp
  ${PROJECT_SOURCE_DIR}/core/src/composite_layers/registrations.cpp
  ${PROJECT_SOURCE_DIR}/extension/src/plugins/zarr_layers.cpp)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/layer_reference_test.cpp PROPERTIES
  COMPILE_DEFINITIONS "ORVEL_LAYER_REFERENCE=\"${PROJECT_SOURCE_DIR}/docs/layers.md\"")
