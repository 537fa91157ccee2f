/*
 * Wraps the core database for applications and brings a stored table's columns in line with a
 * record type. The DB methods pass their calls on to the core handle they own, while syncSchema
 * compares column names only.
 */
#include "DB/db.h"

#include <unordered_map>
#include <unordered_set>

namespace vexa {

DB::DB(std::unique_ptr<core::DB> coreDB) : coreDB_(std::move(coreDB)) {}

Result<std::unique_ptr<DB>> DB::Open(const std::string& path) {
  Result<std::unique_ptr<core::DB>> c = core::DB::Open(path);
  if (!c) return Fail(Error::Wrap(util::Sprintf("vexa: open %s", path.c_str()), c.error()));
  // The constructor is private, so make_unique cannot be used here.
  return std::unique_ptr<DB>(new DB(std::move(*c)));
}

Result<void> DB::Close() { return coreDB_->Close(); }

void DB::SetAutoCommitDelay(std::chrono::nanoseconds d) { coreDB_->SetAutoCommitDelay(d); }

void DB::SetDirtyThreshold(int threshold) { coreDB_->SetDirtyThreshold(threshold); }

Result<void> DB::Commit() { return coreDB_->Commit(); }

void syncSchema(core::Table& coreTbl, const ModelInfo& model) {
  std::unordered_map<std::string_view, const FieldDef*> structCols;
  for (const FieldDef& d : model.Fields) structCols[d.ColName] = &d;
  const std::vector<std::string> dbCols = coreTbl.GetActiveFieldNames();
  std::unordered_set<std::string_view> dbColSet;
  for (const std::string& c : dbCols) {
    if (c != "_id" && c != "_ts") dbColSet.insert(c);
  }
  // With model columns a, b and stored columns _id, b, c, this adds a and the loop below drops c.
  for (const FieldDef& d : model.Fields) {
    if (!dbColSet.contains(d.ColName)) {
      (void)coreTbl.AddField(types::FieldInfo{d.FieldType, d.ColName});
    }
  }
  for (const std::string& c : dbCols) {
    if (c == "_id" || c == "_ts") continue;
    if (!structCols.contains(c)) (void)coreTbl.DropField(c);
  }
}

}  // namespace vexa
