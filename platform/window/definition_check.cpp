/*
 * Checks a window definition and its fields against the rules every runtime relies on, and puts
 * that check in front of a runtime's own builder. build() clears the last failure, runs
 * buildable(), and calls the runtime's make() only when the check passes.
 */
#include "platform/window/definition_check.hpp"

#include "platform/window/picture.hpp"

namespace quorvel {

bool buildable(const WindowDefinition& d, std::span<const FieldRef> fields) {
  std::size_t dataControls = 0;
  int sheets = 0;
  for (std::size_t i = 0; i < d.controls.size(); ++i) {
    const ControlDef& c = d.controls[i];
    if (c.number != static_cast<int>(i) + 1) return false;
    if (c.kind == ControlKind::Sheet && ++sheets > 1) return false;
    // Containers may only point backwards, so the lookup below always finds a control already
    // checked; 0 stands for the window itself.
    if (c.container < 0 || c.container >= c.number) return false;
    const ControlKind on = c.container == 0
                               ? ControlKind::Sheet
                               : d.controls[static_cast<std::size_t>(c.container) - 1].kind;
    if (c.container != 0 && on != ControlKind::Sheet && on != ControlKind::Tab) return false;
    // Both directions are tested together: a tab must sit directly on the sheet, and nothing else
    // may.
    if ((c.kind == ControlKind::Tab) != (c.container != 0 && on == ControlKind::Sheet))
      return false;
    if (c.x < 0 || c.y < 0 || (c.w < 0 && c.w != kAuto) || (c.h < 0 && c.h != kAuto)) return false;
    if (c.kind == ControlKind::Entry && !Picture::parse(c.picture)) return false;
    if (isDataControl(c.kind)) {
      // Data controls take fields in order; more data controls than fields fails here, fewer fails
      // at the end.
      if (dataControls >= fields.size()) return false;
      const FieldRef& f = fields[dataControls++];
      if (std::visit([](auto* p) { return p == nullptr; }, f)) return false;
      if (c.kind == ControlKind::List && !std::holds_alternative<Text*>(f)) return false;
    }
  }
  return dataControls == fields.size();
}

std::unique_ptr<WindowRuntime> CheckedWindowFactory::build(const WindowDefinition& definition,
                                                           std::span<const FieldRef> fields) {
  failure_.clear();
  if (!buildable(definition, fields)) {
    failure_ = "the window definition is not valid";
    return nullptr;
  }
  return make(definition, fields);
}

}  // namespace quorvel
