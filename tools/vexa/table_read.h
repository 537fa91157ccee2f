// Reading a stored table's rows as the tool prints them: what scan, get and the
// script's select operation share.
//
// The tool reads every live column by its column type, as the model layer reads a
// field of the matching kind back: 1-byte and 8-byte integer columns as unsigned
// numbers, 2-byte and 4-byte ones as signed numbers, float32 and float64 columns as
// decimal numbers, byte-string columns (16 to 256 bytes, dynamic) as text.
// Conditions (FIELD OP VALUE) go to the query engine, which reads through the key
// index or a secondary index where it can; their values are written in the same
// terms as the rows print (a whole number for an integer column, within what the
// column holds; a decimal number, "inf" or "-inf" for a float column, never "nan";
// any text for a byte-string column).
//
// Rows print in one of three forms:
//   text  one line a row: the row's columns in slot order as `name=value`, each row
//         decoded by the schema version it was written under (a column dropped
//         since is left out of older rows; one added since is not in them); numbers
//         in decimal (a float as the shortest decimal that reads back as the same
//         value: 0.1, -0, 1e+300, inf, -inf, nan), byte strings in double quotes
//         when their bytes up to the first zero byte are valid UTF-8 (no overlong
//         form, no surrogate, nothing past U+10FFFF) without control characters,
//         followed only by zero bytes (quotes and backslashes escaped), otherwise
//         as 0x and hexadecimal; `?` for a column that cannot be decoded in that row
//         (dropped and revived with another width);
//   csv   a header row of the live column names, then one record a row with a value
//         for each live column (RFC 4180: a field holding a comma, a double quote,
//         CR or LF is quoted, its quotes doubled; lines end in LF). A column the row
//         does not hold reads as zero (0, or empty text), as the model layer reads
//         it; an undecodable one is an empty field; byte strings that are not text
//         print as 0x and hexadecimal;
//   json  one JSON object a row, the live columns in order: numbers as numbers (an
//         infinity or NaN, which JSON cannot write as a number, as the string
//         "inf", "-inf" or "nan"), text as strings, other byte strings as
//         {"bytes_hex":"..."} (the form a script's insert takes), an undecodable
//         column as null, a column the row does not hold as zero.
//
// Thread-safety: none; each call reads one table of a database used by one thread.
#ifndef VEXA_TOOLS_VEXA_TABLE_READ_H_
#define VEXA_TOOLS_VEXA_TABLE_READ_H_

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <vexa/describe.h>
#include "src/catalog/field_types.h"
#include "src/catalog/stored_table.h"
#include "src/util/error.h"

namespace vexa::tool {

enum class Format { Text, Csv, Json };

// "text", "csv" or "json"; none for anything else.
std::optional<Format> ParseFormat(std::string_view word);

// One condition: the rows whose column FIELD compares to VALUE by OP.
struct Condition {
  std::string field;
  std::string op;
  std::string value;
};

// The operators of a condition: the comparisons = != < <= > >=, and "is null" and
// "is not null" (IsNullTest), which take no value.
bool IsOperator(std::string_view op);
bool IsNullTest(std::string_view op);

// One aggregate of --agg: "count" (the rows), or FUNC:FIELD with FUNC one of sum,
// min, max, avg, first, last.
struct Aggregate {
  std::string func;
  std::string field;  // empty for count
};

// What to read and how to print it.
struct ReadOptions {
  Format format = Format::Text;
  std::vector<Condition> where;
  bool count = false;    // print the number of matching rows instead of the rows
  int64_t limit = -1;    // at most this many rows; negative: all
  bool explain = false;  // print the way the rows would be read instead (scan only)
  // Print these aggregates instead of the rows: over the whole match, or per group.
  std::vector<Aggregate> aggs;
  std::string groupBy;       // one line per value of this column
  uint64_t groupByTime = 0;  // or one line per time bucket this wide (not 0)
};

// Whether `opts` asks for aggregates or groups instead of rows.
bool Aggregating(const ReadOptions& opts);

// The aggregates of a list like "count,avg:Temp,max:Temp"; an error text otherwise.
std::optional<std::string> ParseAggregates(std::string_view list, std::vector<Aggregate>& out);

// A duration in units of the time column: a whole number of the column's units
// ("90"), or a whole number with a suffix ns, us, ms, s, m, h or d ("30s", "1m",
// "1h"), converted into units of `unit` ("ns", "us", "ms" or "s": what one unit of the
// time column is). None when it is not one of those, is 0, is not a whole number of
// units, or passes 2^64 - 1.
std::optional<uint64_t> ParseDuration(std::string_view text, std::string_view unit);

// The largest number an integer column of `width` bytes (1, 2, 4 or 8) holds as a
// signed and as an unsigned number.
int64_t SignedMax(size_t width);
uint64_t UnsignedMax(size_t width);

// The kind a column of type `ft` reads as (Kind::Other for a code without one).
Kind ColumnKind(types::FieldType ft);

// Prints the rows of `t` that match `opts.where` by `opts`: in primary-key order (in
// time order on a time-series table), or their number with `opts.count`, or with
// aggregates or a group option one line a group (the group's key, then each
// aggregate: `Sensor=3 count=10 avg:Temp=21.5`, in csv under a header row of those
// names, in json one object a group; a value there is none, an empty field or null,
// for an aggregate of no row). Errors: a condition on no live column, an unknown
// operator, a value the column cannot hold; an aggregate of a column that is not a
// number, a time bucket on a table without a time index; the table's read errors.
Result<void> PrintRows(const core::Table& t, const ReadOptions& opts, std::ostream& out);

// The same for the rows stored under key `key`: the row of that primary key, or on a
// time-series table every row at time `key`. Returns the number of rows that
// matched (printed, or counted with `opts.count`).
Result<int64_t> PrintRowsAt(const core::Table& t, uint64_t key, const ReadOptions& opts,
                            std::ostream& out);

}  // namespace vexa::tool

#endif  // VEXA_TOOLS_VEXA_TABLE_READ_H_
