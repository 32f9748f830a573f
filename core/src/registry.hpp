// The layer registry: layer types found by name. Filled by load-time registrations (one static
// `LayerRegistration` per type), read without locks afterwards.
#pragma once

#include <atomic>
#include <string_view>

#include "json.hpp"
#include "params.hpp"
#include "render_traits.hpp"

namespace orvel_core::registry {

using LayerFactory = render_traits::LayerPtr (*)(json::Value layer_params,
                                                 const render_traits::ViewParams& view);

struct LayerRegistration {
  std::string_view name;
  LayerFactory factory;
};

// One node of the lock-free list; nodes are static and never unlinked.
struct RegistrationNode {
  const LayerRegistration* registration;
  RegistrationNode* next = nullptr;
};

// Links a node at the head of the list (the newest registration is found first).
void register_layer(RegistrationNode& node);

// Builds one layer of a request; "Unknown layer type: " + name when no type matches.
render_traits::LayerPtr create_layer(const params::LayerParams& layer,
                                     const render_traits::ViewParams& view);

}  // namespace orvel_core::registry

// Registers a layer type at load time:
//   ORVEL_REGISTER_LAYER(PointLayer, "PointLayer", &point_layer_factory);
#define ORVEL_REGISTER_LAYER(ident, type_name, factory_fn)                                 \
  namespace {                                                                              \
  const ::orvel_core::registry::LayerRegistration kRegistration_##ident{type_name,         \
                                                                        factory_fn};       \
  ::orvel_core::registry::RegistrationNode kRegistrationNode_##ident{&kRegistration_##ident}; \
  [[maybe_unused]] const bool kRegistered_##ident =                                        \
      (::orvel_core::registry::register_layer(kRegistrationNode_##ident), true);            \
  }
