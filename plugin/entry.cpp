// The plug-in's entry point and its provider.

#include <memory>
#include <vector>

#include "kivrel/kivrel.h"
#include "plugin/kivrel_provider.h"

VelkSPDevice* KivrelProvider::create() const { return new Kivrel(); }

extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>>
get_providers() {
  return {std::make_shared<KivrelProvider>()};
}
