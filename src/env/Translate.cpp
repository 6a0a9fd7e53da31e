// The core's translation hook; the translator itself lives in the wxBase layer.
#include "env/Translate.h"

#include <atomic>

namespace cm {
namespace {
std::atomic<TranslateFn> gTranslator{nullptr};
}

void SetTranslator(TranslateFn fn) { gTranslator.store(fn); }

std::string Tr(std::string_view key) {
  TranslateFn fn = gTranslator.load();
  return fn ? fn(key) : std::string(key);
}

}  // namespace cm
