// The two records an application embeds to give its record type a key column.
//
//   struct Reading : vexa::TimeSeriesModel { double Celsius; };
//   VEXA_MODEL(Reading, vexa::base<vexa::TimeSeriesModel>, (Celsius, "float64"));
//
// BaseModel gives the record the unsigned 64-bit key column "_id": an insert of a
// record whose ID is 0 assigns it the next row number (the table's row count plus
// 1) and writes it back into the record. TimeSeriesModel gives it the unsigned
// 64-bit timestamp column "_ts" and makes the table time-indexed: each row goes to a
// data page chosen by its time, behind the rows already there (rows are not stored
// sorted by time), so that a time range reads only the pages that can hold it, and
// queries sort what they read into time order; an insert of a record whose TS is 0
// assigns the next row number as its time. Only the exact types count, and only
// when they are embedded at the top level of the record (as a base class or with
// vexa::embedded); a record that embeds both is keyed by the one described later.
//
// Thread-safety: plain values.
#ifndef VEXA_MODEL_H_
#define VEXA_MODEL_H_

#include <cstdint>

#include <vexa/describe.h>

namespace vexa {

// Embedded to give a record the key column "_id".
struct BaseModel {
  uint64_t ID = 0;
};
VEXA_MODEL(BaseModel, (ID, "_id"));

// Embedded to make a record a time-series record keyed by the column "_ts".
//
// A reading is named by its time and its record id. RecordID is not a column: Insert
// writes the id the reading got (the table's row count plus 1 at the insert), and
// Get and every query read it back, so that Update(record) and Delete(time, id)
// (include/vexa/table.h) find the reading among others of the same time.
struct TimeSeriesModel {
  uint64_t TS = 0;
  uint64_t RecordID = 0;
};
VEXA_MODEL(TimeSeriesModel, (TS, "_ts"));

}  // namespace vexa

#endif  // VEXA_MODEL_H_
