// A table layer that forwards to another and writes down, to a file, what a
// close asked of it: every statement as its shape with the literals it
// bound, every row read and every keyed read or write with its row, so that
// the same work can be replayed on a copy of the database as the floor;
// and a settings store that writes down every setting the run read, which
// writes the setting's row when it is missing.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/db/forwarding_tables.h"
#include "host/db/statement_shape.h"
#include "kvalt/host.h"

namespace kvalt::bench {

// One entry of a recording: its kind, then a table byte, then its payload.
enum Op : char {
  kStatement = 'S',  // shape, values
  kNext = 'N',       // a row read from the table's result
  kKeyed = 'K',      // key byte, the buffer at the read
  kLock = 'L',       // key byte, the buffer at the read (a keyed read that locks)
  kInsert = 'I',     // the buffer
  kUpdate = 'U',     // the buffer, the row as read
  kDelete = 'D',     // the row as read
  kCount = 'C',
  kSetting = 'V',  // name, flags byte, description, type, default
  kBegin = 'B',    // a unit begins (table byte unused)
  kEnd = 'E',      // the unit ends (table byte unused)
};

// Flush is the layer's own work, not the close's: it goes to the inner
// layer unrecorded. A unit's bounds are written down so that a replay that
// sends a unit's writes ahead knows where each unit ends; the floor passes
// them by.
class RecordingLayer final : public ForwardingTables {
 public:
  RecordingLayer(TableLayer& inner, Records& records, std::FILE* out, const Dialect& dialect)
      : ForwardingTables(inner), records_(records), out_(out), dialect_(dialect) {}

  int64_t statements = 0;  // statements and row operations
  int64_t ops = 0;

  void RunStatement(Table t, std::string_view sql) override {
    ++statements;
    // As the layer sends it, so that the floor does the same work.
    const std::string ordered = WithWriteOrder(sql, dialect_);
    std::optional<StatementShape> shape = ShapeOf(ordered, issued_, dialect_);
    issued_.Clear();
    Put(kStatement, t);
    Text(shape ? shape->text : ordered);
    Int(shape ? shape->values.size() : 0);
    if (shape)
      for (const std::string& v : shape->values) Text(v);
    ForwardingTables::RunStatement(t, sql);
  }
  int NextRow(Table t) override {
    ++ops;
    Put(kNext, t);
    int r = ForwardingTables::NextRow(t);
    if (r == 0) Current(t);
    return r;
  }
  int FetchByKey(Table t, Key k) override { return Keyed(t, k, false); }
  void InsertRow(Table t) override {
    ++ops;
    Put(kInsert, t);
    Row(t, BufferOf(records_, t));
    ForwardingTables::InsertRow(t);
  }
  void PutRow(Table t) override {
    ++ops;
    Put(kUpdate, t);
    Row(t, BufferOf(records_, t));
    Row(t, CurrentOf(t));
    ForwardingTables::PutRow(t);
    if (!error_.failed()) Current(t);
  }
  void DeleteRow(Table t) override {
    ++ops;
    Put(kDelete, t);
    Row(t, CurrentOf(t));
    ForwardingTables::DeleteRow(t);
  }
  int32_t RowCount(Table t) override {
    ++ops;
    Put(kCount, t);
    return ForwardingTables::RowCount(t);
  }
  std::string FNSQLFMT(std::string_view value) override {
    std::string l = ForwardingTables::FNSQLFMT(value);
    issued_.Issue(l);
    return l;
  }
  int LockByKey(Table t, Key k) override { return Keyed(t, k, true); }
  std::string BeginUnit() override {
    Put(kBegin, Table::MSP);
    return ForwardingTables::BeginUnit();
  }
  std::string EndUnit(bool keep) override {
    Put(kEnd, Table::MSP);
    return ForwardingTables::EndUnit(keep);
  }

 private:
  int Keyed(Table t, Key k, bool lock) {
    ++ops;
    Put(lock ? kLock : kKeyed, t);
    std::fputc(static_cast<int>(k), out_);
    Row(t, BufferOf(records_, t));
    int r = lock ? ForwardingTables::LockByKey(t, k) : ForwardingTables::FetchByKey(t, k);
    if (r == 0) Current(t);
    return r;
  }
  void Put(Op op, Table t) {
    std::fputc(op, out_);
    std::fputc(static_cast<int>(t), out_);
  }
  void Int(std::size_t n) {
    uint32_t v = static_cast<uint32_t>(n);
    std::fwrite(&v, sizeof v, 1, out_);
  }
  void Text(std::string_view s) {
    Int(s.size());
    std::fwrite(s.data(), 1, s.size(), out_);
  }
  void Row(Table t, const void* row) { std::fwrite(row, 1, Dictionary(t).record_size, out_); }
  const void* CurrentOf(Table t) {
    std::vector<char>& c = current_[static_cast<std::size_t>(t)];
    c.resize(Dictionary(t).record_size);
    return c.data();
  }
  void Current(Table t) {
    const char* b = static_cast<const char*>(BufferOf(records_, t));
    current_[static_cast<std::size_t>(t)].assign(b, b + Dictionary(t).record_size);
  }
  Records& records_;
  std::FILE* out_;
  const Dialect& dialect_;
  IssuedLiterals issued_;
  std::vector<char> current_[kTableCount];
};

// Writes to the same file as the layer, so that a setting's read stands
// among the statements in the order the run made them.
class RecordingSettings final : public Settings {
 public:
  RecordingSettings(Settings& inner, std::FILE* out) : inner_(inner), out_(out) {}
  std::string LEERVSV(std::string_view name, uint8_t flags, std::string_view description,
                      std::string_view type, std::string_view default_value) override {
    std::fputc(kSetting, out_);
    std::fputc(static_cast<int>(Table::VSV), out_);
    Text(name);
    std::fputc(flags, out_);
    Text(description);
    Text(type);
    Text(default_value);
    return inner_.LEERVSV(name, flags, description, type, default_value);
  }

 private:
  void Text(std::string_view s) {
    uint32_t n = static_cast<uint32_t>(s.size());
    std::fwrite(&n, sizeof n, 1, out_);
    std::fwrite(s.data(), 1, s.size(), out_);
  }
  Settings& inner_;
  std::FILE* out_;
};

}  // namespace kvalt::bench
