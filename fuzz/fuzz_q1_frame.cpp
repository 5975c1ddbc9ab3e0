// Q1 protocol: arbitrary bytes through the frame collectors of both queries; every complete
// frame through the identification and status parsers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "server/link/q1_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trvx::q1;
  FrameCollector ident(LeadFor("I\r"));
  FrameCollector status(LeadFor("Q1\r"));
  for (size_t i = 0; i < size; ++i) {
    if (ident.Feed(data[i])) {
      if (ident.Frame().size() > kFrameCapacity) std::abort();
      Identity id;
      if (ParseIdentity(ident.Frame(), id) &&
          (id.manufacturer.size() != kManufacturer.len || id.model.size() != kModel.len))
        std::abort();
    }
    if (status.Feed(data[i])) {
      if (status.Frame().size() > kFrameCapacity) std::abort();
      Measurements m;
      ParseStatus(status.Frame(), 70, 1600, 24, m);
      ParseStatus(status.Frame(), -1, -1, -1, m);
    }
  }
  // The parsers also take unframed input, as a defence against a collector change.
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  Identity id;
  ParseIdentity(raw, id);
  Measurements m;
  ParseStatus(raw, 139, 3200, 48, m);
  return 0;
}
