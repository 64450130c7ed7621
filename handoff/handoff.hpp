#pragma once
// The hand-off file: the profile file from which other software takes the
// current weight. On every run of the capture step (`stepRan` facts) whose
// weight is positive, the channel holds "Ativo" 1 and "Peso" (the weight's
// shortest text) in the section "Pesagem.<computer name>" of
// <folder>\quorvel.txt, both in one write (one lock, one replacement). While
// the weight stands still one read finds both in place and the file is left
// alone. A run that writes nothing tidies instead the old copies of sections
// that earlier writes in place moved, once their time is up. A weight of 0 or
// below is never written, and nothing is ever removed from the file.
//
// A write that fails is not shown on the window; the next run writes again.
// The channel keeps how the file fared (HandOffHealth): the last run at which
// it held the weight, and for the last write that failed which step failed,
// on which file, with which error; other channels serve it.
//
//   [Pesagem.BALANCA1]
//   Ativo=1
//   Peso=123.4
#include <memory>
#include <string>
#include <string_view>

#include "scale/reading/facts.hpp"

namespace quorvel {

// "<folder>\quorvel.txt"
std::string handOffFileName(std::string_view folder);

class HandOffChannel {
 public:
  // What the channel does with one run's facts.
  void hear(const CaptureFacts& facts);
  const HandOffHealth& health() const { return health_; }

 private:
  void held();  // the file holds the weight now
  HandOffHealth health_;
};

// A listener that hands the facts to `channel`, which must outlive it; with
// none, to a channel of its own.
CaptureListener handOffListener(HandOffChannel& channel);
CaptureListener handOffListener();

}  // namespace quorvel
