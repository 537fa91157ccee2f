// An index handler for tests: records every Insert call, and can move the entry page,
// refuse rows in CheckInsert or fail Insert on demand. Not thread-safe.
#ifndef VEXA_TESTUTIL_RECORDING_HANDLER_H_
#define VEXA_TESTUTIL_RECORDING_HANDLER_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "src/index/registry.h"

namespace vexa::testutil {

class RecordingHandler : public index::IndexHandler {
 public:
  struct Call {
    uint32_t entryIn;
    index::Bytes key;
    uint64_t pkID;
    index::Bytes row;
    int keyLen;
  };

  Result<void> CheckInsert(const page::HandleDb& handle, uint32_t entryPage,
                           index::ByteView indexKey, index::ByteView rowData, int keyLen) override;
  Result<uint32_t> Insert(const page::HandleDb& handle, uint32_t& entryPage,
                          index::ByteView indexKey, uint64_t pkID, index::ByteView rowData,
                          int keyLen) override;

  std::vector<Call> calls;
  // When non-zero, Insert replaces the entry page with this page.
  uint32_t moveEntryTo = 0;
  // When set, Insert fails with this error (after recording the call).
  std::optional<Error> failWith;
  // When set, CheckInsert refuses every row with this error.
  std::optional<Error> refuseWith;
  // The number of CheckInsert calls.
  int checks = 0;
};

}  // namespace vexa::testutil

#endif  // VEXA_TESTUTIL_RECORDING_HANDLER_H_
