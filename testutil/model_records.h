// Record types shared by the model layer's tests.
#ifndef VEXA_TESTUTIL_MODEL_RECORDS_H_
#define VEXA_TESTUTIL_MODEL_RECORDS_H_

#include <cstdint>
#include <string>

#include "src/model/model_info.h"

namespace vexa::testutil {

// The dirty-threshold benchmark's record.
struct Record : BaseModel {
  std::string Name;
  int64_t Age = 0;
  int64_t Score = 0;
};
VEXA_MODEL(Record, base<BaseModel>, (Name, "32byte"), (Age, "8byte"), (Score, "8byte"));

}  // namespace vexa::testutil

#endif  // VEXA_TESTUTIL_MODEL_RECORDS_H_
