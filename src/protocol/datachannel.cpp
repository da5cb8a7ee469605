#include "src/protocol/datachannel.hpp"

#include <array>

#include "src/protocol/input_read.hpp"
#include "src/util/json_reader.hpp"

namespace tarvonic::datachannel {

namespace {

using json::rd::Cursor;
using json::rd::Error;

constexpr std::array<std::string_view, 3> tipo_names = {"primeiro_plano", "programas_abertos", "metricas"};

// A record read from text (object or array form): runs the reader, then the closing bracket;
// an error without a place gets the place where the closing step left the cursor.
template <class MapFn, class SeqFn>
bool record(Cursor& cur, std::string_view expecting, MapFn&& map, SeqFn&& seq) {
  int c = cur.ws();
  if (c < 0) return cur.peek_error("EOF while parsing a value");
  if (c != '{' && c != '[') return cur.peek_invalid_type(expecting);
  if (!cur.enter()) return false;
  cur.eat();
  bool ok = c == '{' ? map() : seq();
  cur.leave();
  Error closing;
  bool closed = c == '{' ? cur.end_map(ok ? nullptr : &closing) : cur.end_seq(ok ? nullptr : &closing);
  if (!ok) {
    cur.fix();
    return false;
  }
  return closed;
}

// An action inside an envelope: the tag is read from the text, the fields from the checked value.
bool action_from_text(Cursor& cur, input::InputAction& out) {
  std::size_t kind = 0;
  json::rd::Span span;
  if (!cur.tagged("kind", input::rd::action_names, "internally tagged enum InputAction", kind, span)) return false;
  json::rd::Ctx ctx;
  bool read = false;
  if (*span.p == '{') {
    read = input::rd::read_fields(span, kind, out, ctx);
  } else {
    json::rd::Elements rest(span);
    json::rd::Span tag;
    rest.next(tag);
    read = input::rd::read_fields(rest, kind, out, ctx);
  }
  // The fields fail without a place: the envelope's reader places the error.
  if (!read) return cur.custom(std::move(ctx.err));
  return true;
}

// A Tipo read from text: its name, or {"name":null}.
bool tipo_from_text(Cursor& cur, Tipo& out) {
  int c = cur.ws();
  std::size_t k = 0;
  if (c == '"') {
    if (!cur.identifier(tipo_names, k)) return false;
    out = static_cast<Tipo>(k);
    return true;
  }
  if (c < 0) return cur.peek_error("EOF while parsing a value");
  if (c != '{') return cur.peek_error("expected value");
  if (!cur.enter()) return false;
  cur.eat();
  int k0 = cur.ws();
  if (k0 < 0) return cur.peek_error("EOF while parsing a value");
  if (k0 == '}') return cur.peek_error("expected value");
  if (k0 != '"') return cur.peek_error("key must be a string");
  if (!cur.identifier(tipo_names, k)) return false;
  if (!cur.colon()) return false;
  int u = cur.ws();
  if (u < 0) return cur.peek_error("EOF while parsing a value");
  if (u != 'n') return cur.peek_invalid_type("unit");
  cur.eat();
  if (!cur.ident("ull")) return false;
  cur.leave();
  int end = cur.ws();
  if (end == '}') {
    cur.eat();
    out = static_cast<Tipo>(k);
    return true;
  }
  if (end < 0) return cur.error("EOF while parsing an object");
  return cur.error("expected value");
}

template <class T, class Fn>
rt::Result<T> whole(std::string_view payload, Fn&& read) {
  thread_local json::rd::Tape tape;
  tape.clear();
  Cursor cur(payload, &tape);
  T out;
  if (!read(cur, out)) return rt::fail(cur.message());
  if (cur.ws() >= 0) {
    cur.peek_error("trailing characters");
    return rt::fail(cur.message());
  }
  return out;
}

// A record of exactly two required fields, read from an object (any order, unknown keys skipped)
// or from an array of its two values in order.
template <class ReadA, class ReadB>
bool two_fields(Cursor& cur, std::string_view name, std::string_view key_a, ReadA&& read_a, std::string_view key_b,
                ReadB&& read_b) {
  auto map = [&] {
    bool first = true;
    bool have_a = false;
    bool have_b = false;
    for (;;) {
      int r = cur.next_key(first);
      if (r < 0) return false;
      if (r == 0) break;
      cur.eat();
      std::string_view key;
      if (!cur.string(&key)) return false;
      if (key == key_a) {
        if (have_a) return cur.custom(json::rd::duplicate_field(key_a));
        have_a = true;
        if (!cur.colon() || !read_a()) return false;
      } else if (key == key_b) {
        if (have_b) return cur.custom(json::rd::duplicate_field(key_b));
        have_b = true;
        if (!cur.colon() || !read_b()) return false;
      } else if (!cur.colon() || !cur.value(nullptr)) {
        return false;
      }
    }
    if (!have_a) return cur.custom(json::rd::missing_field(key_a));
    if (!have_b) return cur.custom(json::rd::missing_field(key_b));
    return true;
  };
  auto seq = [&] {
    bool first = true;
    int r = cur.next_element(first);
    if (r < 0) return false;
    if (r == 0) return cur.custom(json::rd::invalid_length_struct(0, name, 2));
    if (!read_a()) return false;
    r = cur.next_element(first);
    if (r < 0) return false;
    if (r == 0) return cur.custom(json::rd::invalid_length_struct(1, name, 2));
    return read_b();
  };
  return record(cur, name, map, seq);
}

bool envelope(Cursor& cur, InputEnvelope& env) {
  return two_fields(
      cur, "struct InputEnvelope", "seq", [&] { return cur.u64(env.seq); }, "action",
      [&] { return action_from_text(cur, env.action); });
}

bool pergunta(Cursor& cur, Pergunta& p) {
  return two_fields(
      cur, "struct Pergunta", "id", [&] { return cur.u64(p.id); }, "tipo",
      [&] { return tipo_from_text(cur, p.tipo); });
}

}  // namespace

std::string_view name(Tipo t) { return tipo_names[static_cast<std::size_t>(t)]; }

rt::Result<InputEnvelope> parse_input_envelope(std::string_view payload) {
  return whole<InputEnvelope>(payload, envelope);
}

rt::Result<Pergunta> parse_pergunta(std::string_view payload) { return whole<Pergunta>(payload, pergunta); }

std::optional<std::uint64_t> id_da_pergunta(std::string_view payload) {
  auto v = json::parse(payload);
  if (!v.ok()) return std::nullopt;
  const json::Value* id = v->find("id");
  if (id == nullptr || !id->is_number()) return std::nullopt;
  return id->as_number().as_u64();
}

}  // namespace tarvonic::datachannel
