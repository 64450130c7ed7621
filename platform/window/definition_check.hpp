#pragma once
// What every window runtime refuses to build, so that no runtime has to guess:
// numbers out of order, a second tab sheet (each runtime shows one), a
// container that is not a sheet or tab (or a tab that is not on a sheet), a
// negative place or size other than auto, an entry whose picture does not
// parse, a null field, a list not bound to a text, or a field count that
// differs from the number of data controls.
#include <memory>
#include <span>
#include <string>

#include "platform/window_definition.hpp"
#include "platform/window_runtime.hpp"

namespace quorvel {

// Entries and lists are bound to fields, in control order.
inline bool isDataControl(ControlKind kind) {
  return kind == ControlKind::Entry || kind == ControlKind::List;
}

bool buildable(const WindowDefinition& definition, std::span<const FieldRef> fields);

// A factory that refuses what no runtime builds before its runtime tries:
// failure() then says "the window definition is not valid"; a runtime's own
// refusal says why through fail(). Empty after a success.
class CheckedWindowFactory : public WindowFactory {
 public:
  std::unique_ptr<WindowRuntime> build(const WindowDefinition& definition,
                                       std::span<const FieldRef> fields) final;
  const std::string& failure() const { return failure_; }

 protected:
  // Builds a definition that passed the check; null after fail().
  virtual std::unique_ptr<WindowRuntime> make(const WindowDefinition& definition,
                                              std::span<const FieldRef> fields) = 0;
  void fail(std::string why) { failure_ = std::move(why); }

 private:
  std::string failure_;
};

}  // namespace quorvel
