// A script VM with a `client` global attached to a context store, as the data path gives each
// handler call: what the context-store benches run their puts and gets in. Exits the bench when
// the VM cannot be made.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "driver/shared_store/store.h"
#include "script/factory.h"

namespace brisklet::benchsupport {

inline script::VmPtr ClientVm(driver::shared_store::Store& store) {
  auto vm = script::NewVm();
  if (!vm) {
    std::fprintf(stderr, "NewVm: %s\n", vm.error().Text().c_str());
    std::exit(1);
  }
  script::engine::Value client = (*vm)->NewObject();
  store.Attach(**vm, client);
  (void)(*vm)->SetGlobal("client", client);
  return std::move(*vm);
}

}  // namespace brisklet::benchsupport
