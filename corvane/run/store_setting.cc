// CORVANE_STORE: see store_setting.h.

#include "store_setting.h"

namespace corvane {

StoreSetting parseStoreSetting(const char* value) {
  StoreSetting s;
  // Unset or empty is no store, with no error.
  if (value == nullptr || *value == '\0') return s;
  s.dir = value;
  s.err = checkStorePlace(s.dir);
  return s;
}

std::shared_ptr<CandleStore> openStoreOf(const StoreSetting& setting, std::string* err) {
  // No store is not an error, and err is left untouched.
  if (setting.dir.empty()) return nullptr;
  StoreOpened opened = openCandleStore(setting.dir);
  if (!opened.err.empty()) {
    *err = opened.err;
    return nullptr;
  }
  // The released store goes into a shared_ptr whose deleter closes it before deleting it, so
  // whichever owner goes last closes the store.
  return std::shared_ptr<CandleStore>(opened.store.release(), [](CandleStore* store) {
    closeCandleStore(store);
    delete store;
  });
}

}  // namespace corvane
