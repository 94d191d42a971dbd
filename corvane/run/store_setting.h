// CORVANE_STORE: the candle store a run with CORVANE_CANDLES above 300
// pages with (stored_series.h). Read and checked before any request (a
// store on a network file system is refused then); opened, and made when
// missing, once the instrument list is in.
#pragma once

#include <memory>
#include <string>

#include "candle_store.h"

namespace corvane {

struct StoreSetting {
  std::string dir;  // empty: no store
  std::string err;  // the message that ends the run with status 2
};

// From the value of $CORVANE_STORE (nullptr when unset): unset or empty
// is no store.
StoreSetting parseStoreSetting(const char* value);

// Opens the store of a setting; null with err set when it cannot be used.
std::shared_ptr<CandleStore> openStoreOf(const StoreSetting& setting, std::string* err);

}  // namespace corvane
