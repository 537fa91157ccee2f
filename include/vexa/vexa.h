// vexa: an embedded, single-file, page-based record store with time-series support.
//
// This header is an application's whole view of vexa:
//
//   include/vexa/error.h     vexa::Error, vexa::Result<T> and the fixed errors
//                            (vexa::ErrTableExists, ...): every operation that can
//                            fail returns its error as a value; nothing is thrown
//   include/vexa/describe.h  VEXA_MODEL: describing a record type, once, beside it
//   include/vexa/model.h     vexa::BaseModel and vexa::TimeSeriesModel, the records
//                            that give a record type its key column
//   include/vexa/db.h        vexa::DB: opening, committing and closing a database file
//   include/vexa/table.h     vexa::UseTable, vexa::Table<T> and vexa::Query<T>:
//                            storing records of a described type and reading them
//                            back; what a query matches and which way it reads
//
// The namespaces vexa::detail and vexa::internal name the library's own machinery;
// an application never uses them.
//
// Link the library with CMake (find_package(vexa), target vexa::vexa) or pkg-config
// (pkg-config --cflags --libs vexa). The formats and guarantees of the database file
// are described in docs/file-format.md of the source tree.
#ifndef VEXA_VEXA_H_
#define VEXA_VEXA_H_

#include <vexa/db.h>
#include <vexa/describe.h>
#include <vexa/error.h>
#include <vexa/model.h>
#include <vexa/table.h>

#endif  // VEXA_VEXA_H_
