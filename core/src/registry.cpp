/*
 * Keeps registered layer types in a lock-free singly linked list. Load-time registration pushes
 * nodes at its head, and the list is walked by name whenever a request's layers are built.
 */
#include "registry.hpp"

#include "fault.hpp"

namespace orvel_core::registry {

namespace {
std::atomic<RegistrationNode*>& head() {
  static std::atomic<RegistrationNode*> list_head{nullptr};
  return list_head;
}
}  // namespace

// Retries until the head is swapped to this node. A failed exchange reloads current, so next is
// relinked on each pass.
void register_layer(RegistrationNode& node) {
  RegistrationNode* current = head().load(std::memory_order_relaxed);
  do {
    node.next = current;
  } while (!head().compare_exchange_weak(current, &node, std::memory_order_release,
                                         std::memory_order_relaxed));
}

render_traits::LayerPtr create_layer(const params::LayerParams& layer,
                                     const render_traits::ViewParams& view) {
  for (RegistrationNode* n = head().load(std::memory_order_acquire); n != nullptr; n = n->next) {
    if (n->registration->name == layer.layer_type) {
      return n->registration->factory(layer.layer_params, view);
    }
  }
  fault("Unknown layer type: " + layer.layer_type);
}

}  // namespace orvel_core::registry
