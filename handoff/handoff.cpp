#include "handoff/handoff.hpp"

#include <array>
#include <cerrno>
#include <chrono>

#include "profile/ini.hpp"

namespace quorvel {

std::string handOffFileName(std::string_view folder) {
  return std::string(folder) + "\\quorvel.txt";
}

void HandOffChannel::hear(const CaptureFacts& f) {
  if (!f.stepRan) return;
  const std::string file = handOffFileName(f.folder);
  // With nothing to write, the old copies that writes in place left are
  // tidied a grace after the move, without waiting for a new value.
  if (!(f.weight > Decimal{})) {
    (void)tidyProfileNamed(file);
    return;
  }
  const std::string section = "Pesagem." + std::string(f.computer);
  const std::string peso = f.weight.toShortestText();
  const std::array<ProfileEntry, 2> entries{{{"Ativo", "1"}, {"Peso", peso}}};
  // While the weight stands still, which is most of the day, one read finds both
  // values in place and the file is left alone.
  if (profileHolds(section, entries, file)) {
    held();
    (void)tidyProfileNamed(file);
    return;
  }
  // "Ativo" before "Peso" in the one write, so that the file's bytes are those
  // of the two writes one after the other. A write that could not be made
  // (the writers' lock held past its wait, a vanished folder) is made again
  // at the next run.
  ProfileWriteError failure;
  const WriteResult result = writeProfileEntriesNamed(section, entries, file, &failure);
  if (result == WriteResult::Refused)  // a computer name that no section can bear
    failure = {"refuse", EINVAL, file};
  if (result == WriteResult::Failed || result == WriteResult::Refused) {
    health_.ok = false;
    health_.step = failure.step;
    health_.error = failure.error;
    health_.path = std::move(failure.path);
    return;
  }
  held();
}

void HandOffChannel::held() {
  health_.lastHeld = std::chrono::steady_clock::now();
  health_.ok = true;
}

CaptureListener handOffListener(HandOffChannel& channel) {
  return [&channel](const CaptureFacts& f) { channel.hear(f); };
}

CaptureListener handOffListener() {
  return
      [channel = std::make_shared<HandOffChannel>()](const CaptureFacts& f) { channel->hear(f); };
}

}  // namespace quorvel
