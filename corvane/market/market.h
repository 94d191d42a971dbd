// Market data records shared by the exchange client, the symbol universe and
// the backtester: one candle of a series and one instrument of the exchange's
// instrument list.
#pragma once

#include <cstdint>
#include <string>

namespace corvane {

// One bar. A candle series is a sequence of Candle in ascending OpenTime.
struct Candle {
  int64_t OpenTime = 0;  // bar opening time, ms since the Unix epoch
  double Open = 0;
  double High = 0;
  double Low = 0;
  double Close = 0;
  double Volume = 0;
};

// One element of the instrument list, as the exchange returns it.
struct Instrument {
  std::string InstID;     // "instId"
  std::string State;      // "state"
  std::string SettleCcy;  // "settleCcy"
  std::string CtType;     // "ctType", carried only
};

}  // namespace corvane
