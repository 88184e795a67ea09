// Holding back the signals that end a run while a step must not be cut.
#ifndef REFLOW_FILE_SIGNAL_HOLD_H_
#define REFLOW_FILE_SIGNAL_HOLD_H_

#include "reflow/system/platform.h"

namespace reflow {

// Holds the signals that end a run back for as long as it lives.
class SignalHold {
 public:
  explicit SignalHold(SignalControl& signals) : signals_(signals) {
    signals_.hold_signals();
  }
  ~SignalHold() { signals_.release_signals(); }
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;

 private:
  SignalControl& signals_;
};

}  // namespace reflow

#endif  // REFLOW_FILE_SIGNAL_HOLD_H_
