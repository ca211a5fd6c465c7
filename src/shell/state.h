// Registered state: one shared object per type for the whole application,
// registered once while the application is set up and fetched by type by
// every command that names it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>

namespace corvandel::shell {

class StateRegistry {
 public:
  // Registers `state` as the one object of type T. A type that is already
  // registered keeps its first object and the call returns false.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    return insert(typeid(T), std::static_pointer_cast<void>(std::move(state)));
  }

  // The registered object of type T, or nullptr.
  template <class T>
  std::shared_ptr<T> get() const {
    return std::static_pointer_cast<T>(find(typeid(T)));
  }

  // The type's name without its namespaces ("ControlState"), as errors
  // about unregistered state show it.
  template <class T>
  static std::string name_of() {
    return type_name(typeid(T));
  }
  static std::string type_name(const std::type_info& type);

 private:
  bool insert(std::type_index type, std::shared_ptr<void> state);
  std::shared_ptr<void> find(std::type_index type) const;

  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace corvandel::shell
