// protoc-gen-pv: generates plain C++ structs with exact proto3 codecs.
//
// For proto/<name>.proto it writes proto/<name>.pv.h and proto/<name>.pv.cc.
// Package a.b becomes namespace pb::a::b; a nested message Outer.Inner becomes
// the struct Outer_Inner, also reachable as Outer::Inner.
//
// Field types: scalars as their fixed-width C++ types, enums as enum classes
// over int32_t (open: any number is kept), string and bytes as std::string,
// message fields as std::optional<M> (or pv::protogen::Box<M> where the field
// refers back to a message that holds it), repeated fields as std::vector,
// proto3 optional scalars as std::optional, maps as std::map (so entries are
// written in key order), oneofs as std::variant<std::monostate, ...> with one
// alternative per member in declaration order.
#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/plugin.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace gp = google::protobuf;

namespace {

const std::set<std::string>& cpp_keywords() {
  static const std::set<std::string> k = {
      "alignas",     "alignof",   "and",        "and_eq",    "asm",      "auto",         "bitand",
      "bitor",       "bool",      "break",      "case",      "catch",    "char",         "char8_t",
      "char16_t",    "char32_t",  "class",      "compl",     "concept",  "const",        "consteval",
      "constexpr",   "constinit", "const_cast", "continue",  "co_await", "co_return",    "co_yield",
      "decltype",    "default",   "delete",     "do",        "double",   "dynamic_cast", "else",
      "enum",        "explicit",  "export",     "extern",    "false",    "float",        "for",
      "friend",      "goto",      "if",         "inline",    "int",      "long",         "mutable",
      "namespace",   "new",       "noexcept",   "not",       "not_eq",   "nullptr",      "operator",
      "or",          "or_eq",     "private",    "protected", "public",   "register",     "reinterpret_cast",
      "requires",    "return",    "short",      "signed",    "sizeof",   "static",       "static_assert",
      "static_cast", "struct",    "switch",     "template",  "this",     "thread_local", "throw",
      "true",        "try",       "typedef",    "typeid",    "typename", "union",        "unsigned",
      "using",       "virtual",   "void",       "volatile",  "wchar_t",  "while",        "xor",
      "xor_eq",      "NULL",      "EOF",        "DOMAIN",    "TRUE",     "FALSE",        "major",
      "minor"};
  return k;
}

// Field names that error paths spell with the "r#" prefix (reserved words of
// the path naming convention the stored error texts follow).
const std::set<std::string>& raw_path_words() {
  static const std::set<std::string> k = {
      "as",    "break",    "const",  "continue", "crate",   "else",     "enum",   "extern", "false",  "fn",
      "for",   "if",       "impl",   "in",       "let",     "loop",     "match",  "mod",    "move",   "mut",
      "pub",   "ref",      "return", "static",   "struct",  "trait",    "true",   "type",   "unsafe", "use",
      "where", "while",    "async",  "await",    "dyn",     "abstract", "become", "box",    "do",     "final",
      "macro", "override", "priv",   "typeof",   "unsized", "virtual",  "yield",  "try"};
  return k;
}

// Map fields whose every occurrence is read as an entry, whatever wire type
// its key names, as stored manifests have always been read. Every other map
// refuses an occurrence that is not length-delimited.
const std::set<std::string>& map_entries_whatever_wire_type() {
  static const std::set<std::string> k = {"vexil.table.Manifest.metadata", "vexil.table.Manifest.config"};
  return k;
}

std::string member_name(const std::string& n) { return cpp_keywords().count(n) ? n + "_" : n; }

std::string path_name(const std::string& n) { return raw_path_words().count(n) ? "r#" + n : n; }

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

std::string ns_of(const gp::FileDescriptor* f) {
  std::string ns = "pb";
  if (!f->package().empty()) ns += "::" + replace_all(f->package(), ".", "::");
  return ns;
}

std::string strip_proto(const std::string& name) {
  if (name.size() > 6 && name.substr(name.size() - 6) == ".proto") return name.substr(0, name.size() - 6);
  return name;
}

template <class D>
std::string flat_name(const D* d) {
  std::string n = d->name();
  for (const gp::Descriptor* c = d->containing_type(); c; c = c->containing_type()) n = c->name() + "_" + n;
  return n;
}

template <class D>
std::string qualified(const D* d) {
  return "::" + ns_of(d->file()) + "::" + flat_name(d);
}

std::string camel(const std::string& snake) {
  std::string out = "k";
  bool up = true;
  for (char c : snake) {
    if (c == '_') {
      up = true;
      continue;
    }
    out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    up = false;
  }
  return out;
}

std::string cpp_scalar(const gp::FieldDescriptor* f) {
  using T = gp::FieldDescriptor;
  switch (f->type()) {
    case T::TYPE_INT32:
    case T::TYPE_SINT32:
    case T::TYPE_SFIXED32:
      return "int32_t";
    case T::TYPE_INT64:
    case T::TYPE_SINT64:
    case T::TYPE_SFIXED64:
      return "int64_t";
    case T::TYPE_UINT32:
    case T::TYPE_FIXED32:
      return "uint32_t";
    case T::TYPE_UINT64:
    case T::TYPE_FIXED64:
      return "uint64_t";
    case T::TYPE_BOOL:
      return "bool";
    case T::TYPE_FLOAT:
      return "float";
    case T::TYPE_DOUBLE:
      return "double";
    case T::TYPE_STRING:
    case T::TYPE_BYTES:
      return "std::string";
    case T::TYPE_ENUM:
      return qualified(f->enum_type());
    case T::TYPE_MESSAGE:
    case T::TYPE_GROUP:
      return qualified(f->message_type());
  }
  return "void";
}

std::string codec(const gp::FieldDescriptor* f) {
  using T = gp::FieldDescriptor;
  const std::string p = "::pv::protogen::";
  switch (f->type()) {
    case T::TYPE_INT32:
      return p + "Int32";
    case T::TYPE_SINT32:
      return p + "SInt32";
    case T::TYPE_SFIXED32:
      return p + "SFixed32";
    case T::TYPE_INT64:
      return p + "Int64";
    case T::TYPE_SINT64:
      return p + "SInt64";
    case T::TYPE_SFIXED64:
      return p + "SFixed64";
    case T::TYPE_UINT32:
      return p + "UInt32";
    case T::TYPE_FIXED32:
      return p + "Fixed32";
    case T::TYPE_UINT64:
      return p + "UInt64";
    case T::TYPE_FIXED64:
      return p + "Fixed64";
    case T::TYPE_BOOL:
      return p + "Bool";
    case T::TYPE_FLOAT:
      return p + "Float";
    case T::TYPE_DOUBLE:
      return p + "Double";
    case T::TYPE_STRING:
      return p + "String";
    case T::TYPE_BYTES:
      return p + "BytesCodec";
    case T::TYPE_ENUM:
      return p + "Enum<" + qualified(f->enum_type()) + ">";
    case T::TYPE_MESSAGE:
    case T::TYPE_GROUP:
      return p + "Msg<" + qualified(f->message_type()) + ">";
  }
  return "";
}

uint32_t wire_of(const gp::FieldDescriptor* f) {
  using T = gp::FieldDescriptor;
  switch (f->type()) {
    case T::TYPE_FIXED32:
    case T::TYPE_SFIXED32:
    case T::TYPE_FLOAT:
      return 5;
    case T::TYPE_FIXED64:
    case T::TYPE_SFIXED64:
    case T::TYPE_DOUBLE:
      return 1;
    case T::TYPE_STRING:
    case T::TYPE_BYTES:
    case T::TYPE_MESSAGE:
      return 2;
    default:
      return 0;
  }
}

size_t varint_len(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

bool is_message(const gp::FieldDescriptor* f) { return f->type() == gp::FieldDescriptor::TYPE_MESSAGE; }

// Text output with indentation.
class Out {
 public:
  void line(const std::string& s = "") {
    if (!s.empty()) text_ += std::string(indent_ * 2, ' ') + s;
    text_ += '\n';
  }
  void in() { ++indent_; }
  void out() { --indent_; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  int indent_ = 0;
};

struct FileGen {
  const gp::FileDescriptor* file = nullptr;
  std::vector<const gp::Descriptor*> messages;  // every non-map-entry message, flattened
  std::vector<const gp::EnumDescriptor*> enums;
  std::vector<const gp::Descriptor*> order;             // definition order
  std::set<const gp::FieldDescriptor*> incomplete_vec;  // vectors of a struct defined later
  std::set<const gp::FieldDescriptor*> boxed;           // message fields held through Box
  std::string error;

  void collect(const gp::Descriptor* d) {
    if (d->options().map_entry()) return;
    messages.push_back(d);
    for (int i = 0; i < d->enum_type_count(); ++i) enums.push_back(d->enum_type(i));
    for (int i = 0; i < d->nested_type_count(); ++i) collect(d->nested_type(i));
  }

  // The same-file message a field needs complete (by value), or null.
  const gp::Descriptor* value_dep(const gp::FieldDescriptor* f) {
    const gp::Descriptor* t = nullptr;
    if (f->is_map()) {
      const gp::FieldDescriptor* v = f->message_type()->map_value();
      if (is_message(v)) t = v->message_type();
    } else if (is_message(f)) {
      t = f->message_type();
    }
    if (t && t->file() == file) return t;
    return nullptr;
  }

  void visit(const gp::Descriptor* d, std::map<const gp::Descriptor*, int>& state) {
    state[d] = 1;
    for (int i = 0; i < d->field_count(); ++i) {
      const gp::FieldDescriptor* f = d->field(i);
      const gp::Descriptor* t = value_dep(f);
      if (!t) continue;
      int s = state[t];
      if (s == 1) {
        // Refers back to a message being defined: a vector may hold an
        // incomplete type; anything else goes through Box.
        if (!f->is_repeated())
          boxed.insert(f);
        else if (f->is_map())
          error = "map value refers back to an enclosing message: " + f->full_name();
        else
          incomplete_vec.insert(f);
      } else if (s == 0) {
        visit(t, state);
      }
    }
    state[d] = 2;
    order.push_back(d);
  }

  void plan() {
    for (int i = 0; i < file->message_type_count(); ++i) collect(file->message_type(i));
    for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i));
    std::map<const gp::Descriptor*, int> state;
    for (const auto* m : messages)
      if (state[m] == 0) visit(m, state);
    for (const auto* m : messages)
      for (int i = 0; i < m->field_count(); ++i) {
        const auto* f = m->field(i);
        if (f->type() == gp::FieldDescriptor::TYPE_GROUP) error = "groups are not supported: " + f->full_name();
      }
  }

  // ---- per-field descriptions ----

  bool in_oneof(const gp::FieldDescriptor* f) const { return f->real_containing_oneof() != nullptr; }
  bool opt_scalar(const gp::FieldDescriptor* f) const { return f->has_optional_keyword() && !is_message(f); }
  bool packed(const gp::FieldDescriptor* f) const {
    return f->is_repeated() && !f->is_map() && wire_of(f) != 2 && f->is_packed();
  }

  std::string alt_type(const gp::FieldDescriptor* f) const {
    if (is_message(f) && boxed.count(f)) return "::pv::protogen::Box<" + qualified(f->message_type()) + ">";
    return cpp_scalar(f);
  }
  std::string alt_codec(const gp::FieldDescriptor* f) const {
    if (is_message(f) && boxed.count(f)) return "::pv::protogen::BoxedMsg<" + qualified(f->message_type()) + ">";
    return codec(f);
  }

  std::string field_type(const gp::FieldDescriptor* f) const {
    if (f->is_map()) {
      const auto* e = f->message_type();
      return "std::map<" + cpp_scalar(e->map_key()) + ", " + cpp_scalar(e->map_value()) + ">";
    }
    if (f->is_repeated()) return "std::vector<" + cpp_scalar(f) + ">";
    if (is_message(f)) {
      if (boxed.count(f)) return "::pv::protogen::Box<" + qualified(f->message_type()) + ">";
      return "std::optional<" + qualified(f->message_type()) + ">";
    }
    if (opt_scalar(f)) return "std::optional<" + cpp_scalar(f) + ">";
    return cpp_scalar(f);
  }

  static std::string key_of(const gp::FieldDescriptor* f, uint32_t wire) {
    return std::to_string((static_cast<uint32_t>(f->number()) << 3) | wire);
  }
  static uint32_t field_wire(const gp::FieldDescriptor* f, bool packed_run) {
    if (f->is_map() || packed_run) return 2;
    return wire_of(f);
  }

  std::vector<const gp::FieldDescriptor*> by_number(const gp::Descriptor* d) const {
    std::vector<const gp::FieldDescriptor*> v;
    for (int i = 0; i < d->field_count(); ++i) v.push_back(d->field(i));
    std::sort(v.begin(), v.end(), [](auto* a, auto* b) { return a->number() < b->number(); });
    return v;
  }

  int alt_index(const gp::FieldDescriptor* f) const {
    const auto* o = f->real_containing_oneof();
    for (int i = 0; i < o->field_count(); ++i)
      if (o->field(i) == f) return i + 1;
    return -1;
  }

  // ---- header ----

  void header(Out& o) {
    o.line("// Generated by protoc-gen-pv from " + file->name() + ". Do not edit.");
    o.line("//");
    o.line("// Every message struct offers:");
    o.line("//   encoded_len()       exact length of the encoded message (no key, no length prefix)");
    o.line("//   write_to(p)         writes it at p, which has room for encoded_len() bytes");
    o.line("//   encode()            the encoding in a vector of exactly encoded_len() bytes");
    o.line("//   encode_append(out)  appends the encoding");
    o.line("//   encode_field(n, out) appends it as field n of an enclosing message (key, length, body)");
    o.line("//   decode(bytes)       one whole message, or the decode error with its path");
    o.line("//   merge_from(d, limit, budget) reads fields up to limit into the message");
    o.line("//   decode_reusing(bytes) one whole message in place of what this one holds, keeping the");
    o.line("//                       storage of its strings, vectors and nested messages for the new");
    o.line("//                       one (equal to decode(bytes)); on an error the message is left empty");
    o.line("//   replace_from(d, limit, budget) reads fields up to limit in place of the message's own");
    o.line("//   sized_len(c), write_sized(p, c) the same as encoded_len and write_to, with every");
    o.line("//                       nested length computed once and kept in c between the two");
    o.line("// A oneof is a std::variant whose index is 0 when unset, else the member's k-constant;");
    o.line("// get_<member>() gives the member or null, set_<member>() sets it.");
    o.line("#pragma once");
    o.line();
    o.line("#include <cstddef>");
    o.line("#include <cstdint>");
    o.line("#include <map>");
    o.line("#include <optional>");
    o.line("#include <span>");
    o.line("#include <string>");
    o.line("#include <string_view>");
    o.line("#include <variant>");
    o.line("#include <vector>");
    o.line();
    o.line("#include \"pv/base/bytes.h\"");
    o.line("#include \"pv/base/result.h\"");
    o.line("#include \"pv/protogen/codec.h\"");
    for (int i = 0; i < file->dependency_count(); ++i)
      o.line("#include \"" + strip_proto(file->dependency(i)->name()) + ".pv.h\"");
    o.line();
    o.line("namespace " + ns_of(file) + " {");
    o.line();
    for (const auto* e : enums) {
      o.line("enum class " + flat_name(e) + " : int32_t {");
      o.in();
      for (int i = 0; i < e->value_count(); ++i)
        o.line(member_name(e->value(i)->name()) + " = " + std::to_string(e->value(i)->number()) + ",");
      o.out();
      o.line("};");
      o.line();
    }
    for (const auto* m : messages) o.line("struct " + flat_name(m) + ";");
    o.line();
    for (const auto* m : order) message_decl(o, m);
    o.line("}  // namespace " + ns_of(file));
  }

  void message_decl(Out& o, const gp::Descriptor* m) {
    const std::string name = flat_name(m);
    o.line("struct " + name + " {");
    o.in();
    o.line("static constexpr std::string_view kName = \"" + m->name() + "\";");
    o.line("static constexpr std::string_view kFullName = \"" + m->full_name() + "\";");
    o.line("static constexpr std::string_view kTypeUrl = \"/" + m->full_name() + "\";");
    for (int i = 0; i < m->nested_type_count(); ++i) {
      const auto* n = m->nested_type(i);
      if (n->options().map_entry()) continue;
      o.line("using " + n->name() + " = " + flat_name(n) + ";");
    }
    for (int i = 0; i < m->enum_type_count(); ++i)
      o.line("using " + m->enum_type(i)->name() + " = " + flat_name(m->enum_type(i)) + ";");
    o.line();
    for (int i = 0; i < m->field_count(); ++i) {
      const auto* f = m->field(i);
      if (in_oneof(f)) continue;
      // A vector of a struct not defined yet gets no initializer: that would
      // instantiate the vector's constructor while its element is incomplete.
      o.line(field_type(f) + " " + member_name(f->name()) + (incomplete_vec.count(f) ? ";" : "{};"));
    }
    for (int i = 0; i < m->real_oneof_decl_count(); ++i) {
      const auto* on = m->oneof_decl(i);
      std::string t = "std::variant<std::monostate";
      for (int j = 0; j < on->field_count(); ++j) t += ", " + alt_type(on->field(j));
      t += ">";
      o.line(t + " " + member_name(on->name()) + "{};");
      for (int j = 0; j < on->field_count(); ++j) {
        const auto* f = on->field(j);
        const std::string vt = cpp_scalar(f);
        o.line("static constexpr size_t " + camel(f->name()) + " = " + std::to_string(j + 1) + ";");
        o.line("const " + vt + "* get_" + f->name() + "() const;");
        o.line(vt + "* get_" + f->name() + "();");
        o.line(vt + "& set_" + f->name() + "();");
        o.line(vt + "& set_" + f->name() + "(" + vt + " v);");
      }
    }
    o.line();
    o.line("size_t encoded_len() const;");
    o.line("uint8_t* write_to(uint8_t* p) const;");
    o.line("size_t sized_len(::pv::protogen::SizeCache& c) const;");
    o.line("uint8_t* write_sized(uint8_t* p, ::pv::protogen::SizeCache& c) const;");
    o.line("std::vector<uint8_t> encode() const;");
    o.line("void encode_append(std::vector<uint8_t>& out) const;");
    o.line("void encode_field(uint32_t number, std::vector<uint8_t>& out) const;");
    o.line("bool merge_from(::pv::protogen::Decoder& d, const uint8_t* limit, uint32_t budget);");
    o.line("bool replace_from(::pv::protogen::Decoder& d, const uint8_t* limit, uint32_t budget);");
    o.line("::pv::Result<void, ::pv::protogen::DecodeError> decode_reusing(std::span<const uint8_t> data);");
    o.line("static ::pv::Result<" + name + ", ::pv::protogen::DecodeError> decode(std::span<const uint8_t> data);");
    o.line("static ::pv::Result<" + name + ", ::pv::protogen::DecodeError> decode(std::string_view data);");
    o.line("static ::pv::Result<" + name + ", ::pv::protogen::DecodeError> decode(const ::pv::Bytes& data);");
    o.line();
    o.line("bool operator==(const " + name + "&) const = default;");
    o.out();
    o.line("};");
    o.line();
  }

  // ---- source ----

  void source(Out& o, const std::string& header_path) {
    o.line("// Generated by protoc-gen-pv from " + file->name() + ". Do not edit.");
    o.line("#include \"" + header_path + "\"");
    o.line();
    o.line("namespace " + ns_of(file) + " {");
    o.line();
    o.line("namespace pvp = ::pv::protogen;");
    o.line();
    for (const auto* m : messages) message_def(o, m);
    o.line("}  // namespace " + ns_of(file));
  }

  void emit_len(Out& o, const std::string& name, const std::vector<const gp::FieldDescriptor*>& fields, bool sized) {
    auto vs = [&](const std::string& c, const std::string& x) {
      return sized ? c + "::sized(" + x + ", c)" : c + "::value_size(" + x + ")";
    };
    o.line(sized ? "size_t " + name + "::sized_len(pvp::SizeCache& c) const {"
                 : "size_t " + name + "::encoded_len() const {");
    o.in();
    o.line("size_t n = 0;");
    for (const auto* f : fields) {
      const std::string var = "this->" + member_name(f->name());
      const bool pk = packed(f);
      const uint32_t wire = field_wire(f, pk);
      const std::string ks = std::to_string(varint_len((static_cast<uint64_t>(f->number()) << 3) | wire));
      if (in_oneof(f)) {
        o.line("if (auto* x = std::get_if<" + std::to_string(alt_index(f)) + ">(&" + "this->" +
               member_name(f->real_containing_oneof()->name()) + ")) n += " + ks + " + " + vs(alt_codec(f), "*x") +
               ";");
      } else if (f->is_map()) {
        const auto* e = f->message_type();
        o.line("n += pvp::map_size<" + codec(e->map_key()) + ", " + codec(e->map_value()) + ">(" + ks + ", " + var +
               ");");
      } else if (pk) {
        o.line("if (!" + var + ".empty()) {");
        o.in();
        o.line("size_t b = pvp::packed_body_size<" + codec(f) + ">(" + var + ");");
        if (sized) o.line("c.push(b);");
        o.line("n += " + ks + " + pvp::varint_size(b) + b;");
        o.out();
        o.line("}");
      } else if (f->is_repeated()) {
        o.line("for (const auto& e : " + var + ") n += " + ks + " + " + vs(codec(f), "e") + ";");
      } else if (is_message(f) || opt_scalar(f)) {
        o.line("if (" + var + ".has_value()) n += " + ks + " + " + vs(codec(f), "*" + var) + ";");
      } else {
        o.line("if (!" + codec(f) + "::is_default(" + var + ")) n += " + ks + " + " + vs(codec(f), var) + ";");
      }
    }
    o.line("return n;");
    o.out();
    o.line("}");
    o.line();
  }

  void emit_write(Out& o, const std::string& name, const std::vector<const gp::FieldDescriptor*>& fields, bool sized) {
    auto wv = [&](const std::string& c, const std::string& x) {
      return sized ? "p = " + c + "::write_sized(p, " + x + ", c);" : "p = " + c + "::write_value(p, " + x + ");";
    };
    o.line(sized ? "uint8_t* " + name + "::write_sized(uint8_t* p, pvp::SizeCache& c) const {"
                 : "uint8_t* " + name + "::write_to(uint8_t* p) const {");
    o.in();
    for (const auto* f : fields) {
      const std::string var = "this->" + member_name(f->name());
      const bool pk = packed(f);
      const uint32_t wire = field_wire(f, pk);
      const std::string wk = "p = pvp::write_key<" + key_of(f, wire) + ">(p);";
      if (in_oneof(f)) {
        o.line("if (auto* x = std::get_if<" + std::to_string(alt_index(f)) + ">(&" + "this->" +
               member_name(f->real_containing_oneof()->name()) + ")) {");
        o.in();
        o.line(wk);
        o.line(wv(alt_codec(f), "*x"));
        o.out();
        o.line("}");
      } else if (f->is_map()) {
        const auto* e = f->message_type();
        o.line("p = pvp::write_map<" + key_of(f, 2) + ", " + codec(e->map_key()) + ", " + codec(e->map_value()) +
               ">(p, " + var + ");");
      } else if (pk) {
        o.line("if (!" + var + ".empty()) {");
        o.in();
        o.line(wk);
        o.line(sized ? "p = pvp::write_varint(p, c.take());"
                     : "p = pvp::write_varint(p, pvp::packed_body_size<" + codec(f) + ">(" + var + "));");
        o.line("p = pvp::write_packed_body<" + codec(f) + ">(p, " + var + ");");
        o.out();
        o.line("}");
      } else if (f->is_repeated()) {
        o.line("for (const auto& e : " + var + ") {");
        o.in();
        o.line(wk);
        o.line(wv(codec(f), "e"));
        o.out();
        o.line("}");
      } else if (is_message(f) || opt_scalar(f)) {
        o.line("if (" + var + ".has_value()) {");
        o.in();
        o.line(wk);
        o.line(wv(codec(f), "*" + var));
        o.out();
        o.line("}");
      } else {
        o.line("if (!" + codec(f) + "::is_default(" + var + ")) {");
        o.in();
        o.line(wk);
        o.line(wv(codec(f), var));
        o.out();
        o.line("}");
      }
    }
    o.line("return p;");
    o.out();
    o.line("}");
    o.line();
  }

  // merge_from, or (replacing) replace_from: the same walk of the fields,
  // which reads a whole message in place of what the message held. Plain
  // fields are reset first; a message field's first occurrence replaces the
  // held message (keeping its storage) and later ones merge into it; the
  // elements of a repeated message are reused in order and the ones left
  // over dropped at the end; a oneof's member read first replaces the held
  // one when it is the same member.
  void emit_merge(Out& o, const gp::Descriptor* m, const std::string& name,
                  const std::vector<const gp::FieldDescriptor*>& fields, bool replacing) {
    auto seen = [](const std::string& n) { return "seen_" + n; };
    auto used = [](const std::string& n) { return "used_" + n; };
    o.line("bool " + name + "::" + (replacing ? "replace_from" : "merge_from") +
           "(pvp::Decoder& d, const uint8_t* limit, uint32_t budget) {");
    o.in();
    if (replacing) {
      for (const auto* f : fields) {
        if (in_oneof(f)) continue;
        const std::string var = "this->" + member_name(f->name());
        if (f->is_repeated() && is_message(f) && !f->is_map()) {
          o.line("size_t " + used(f->name()) + " = 0;");
        } else if (f->is_repeated() || f->type() == gp::FieldDescriptor::TYPE_STRING ||
                   f->type() == gp::FieldDescriptor::TYPE_BYTES) {
          if (opt_scalar(f))
            o.line(var + ".reset();");
          else
            o.line(var + ".clear();");
        } else if (is_message(f)) {
          o.line("bool " + seen(f->name()) + " = false;");
        } else if (opt_scalar(f)) {
          o.line(var + ".reset();");
        } else {
          o.line(var + " = {};");
        }
      }
      for (int i = 0; i < m->real_oneof_decl_count(); ++i)
        o.line("bool " + seen(m->oneof_decl(i)->name()) + " = false;");
    }
    o.line("while (d.p < limit) {");
    o.in();
    o.line("uint32_t field;");
    o.line("pvp::WireType wt;");
    o.line("if (!d.read_key(field, wt)) return false;");
    o.line("switch (field) {");
    o.in();
    for (const auto* f : fields) {
      const std::string var = "this->" + member_name(f->name());
      const std::string push = "return d.push(\"" + m->name() + "\", \"" +
                               path_name(in_oneof(f) ? f->real_containing_oneof()->name() : f->name()) + "\");";
      o.line("case " + std::to_string(f->number()) + ":");
      o.in();
      if (in_oneof(f)) {
        const std::string on = f->real_containing_oneof()->name();
        const std::string ov = "this->" + member_name(on);
        const std::string idx = std::to_string(alt_index(f));
        o.line("if (auto* cur = std::get_if<" + idx + ">(&" + ov + ")) {");
        o.in();
        if (replacing)
          o.line("if (!(" + seen(on) + " ? " + alt_codec(f) + "::merge(d, wt, budget, *cur) : pvp::replace_value<" +
                 alt_codec(f) + ">(d, wt, budget, *cur))) " + push);
        else
          o.line("if (!" + alt_codec(f) + "::merge(d, wt, budget, *cur)) " + push);
        o.out();
        o.line("} else {");
        o.in();
        o.line(alt_type(f) + " tmp{};");
        o.line("if (!" + alt_codec(f) + "::merge(d, wt, budget, tmp)) " + push);
        o.line(ov + ".emplace<" + idx + ">(std::move(tmp));");
        o.out();
        o.line("}");
        if (replacing) o.line(seen(on) + " = true;");
      } else if (f->is_map()) {
        const auto* e = f->message_type();
        const std::string types = "<" + codec(e->map_key()) + ", " + codec(e->map_value()) + ">";
        if (map_entries_whatever_wire_type().count(f->full_name()))
          o.line("if (!pvp::merge_map_entry" + types + "(d, budget, " + var + ")) " + push);
        else
          o.line("if (!pvp::merge_checked_map_entry" + types + "(d, wt, budget, " + var + ")) " + push);
      } else if (f->is_repeated() && is_message(f)) {
        if (replacing)
          o.line("if (!pvp::replace_repeated_message(d, wt, budget, " + var + ", " + used(f->name()) + ")) " + push);
        else
          o.line("if (!pvp::merge_repeated_message(d, wt, budget, " + var + ")) " + push);
      } else if (f->is_repeated()) {
        o.line("if (!pvp::merge_repeated<" + codec(f) + ">(d, wt, budget, " + var + ")) " + push);
      } else if (is_message(f)) {
        if (replacing)
          o.line("if (!pvp::replace_optional_message<" + qualified(f->message_type()) + ">(d, wt, budget, " + var +
                 ", " + seen(f->name()) + ")) " + push);
        else
          o.line("if (!pvp::merge_optional_message<" + qualified(f->message_type()) + ">(d, wt, budget, " + var +
                 ")) " + push);
      } else if (opt_scalar(f)) {
        o.line("if (!pvp::merge_optional_scalar<" + codec(f) + ">(d, wt, budget, " + var + ")) " + push);
      } else {
        o.line("if (!" + codec(f) + "::merge(d, wt, budget, " + var + ")) " + push);
      }
      o.line("break;");
      o.out();
    }
    o.line("default:");
    o.in();
    o.line("if (!d.skip(field, wt, budget)) return false;");
    o.line("break;");
    o.out();
    o.out();
    o.line("}");
    o.out();
    o.line("}");
    if (replacing) {
      for (const auto* f : fields) {
        if (in_oneof(f)) continue;
        const std::string var = "this->" + member_name(f->name());
        if (f->is_repeated() && is_message(f) && !f->is_map()) {
          o.line("if (" + var + ".size() > " + used(f->name()) + ") " + var + ".erase(" + var + ".begin() + " +
                 used(f->name()) + ", " + var + ".end());");
        } else if (is_message(f) && !f->is_repeated()) {
          o.line("if (!" + seen(f->name()) + ") " + var + ".reset();");
        }
      }
      for (int i = 0; i < m->real_oneof_decl_count(); ++i) {
        const auto* on = m->oneof_decl(i);
        o.line("if (!" + seen(on->name()) + ") this->" + member_name(on->name()) + ".emplace<0>();");
      }
    }
    o.line("return true;");
    o.out();
    o.line("}");
    o.line();
  }

  void message_def(Out& o, const gp::Descriptor* m) {
    const std::string name = flat_name(m);
    const auto fields = by_number(m);

    // oneof accessors
    for (int i = 0; i < m->real_oneof_decl_count(); ++i) {
      const auto* on = m->oneof_decl(i);
      const std::string var = "this->" + member_name(on->name());
      for (int j = 0; j < on->field_count(); ++j) {
        const auto* f = on->field(j);
        const std::string vt = cpp_scalar(f);
        const std::string idx = std::to_string(j + 1);
        const bool box = is_message(f) && boxed.count(f);
        o.line("const " + vt + "* " + name + "::get_" + f->name() + "() const {");
        o.in();
        o.line("auto* x = std::get_if<" + idx + ">(&" + var + ");");
        o.line(box ? "return x && x->has_value() ? &**x : nullptr;" : "return x;");
        o.out();
        o.line("}");
        o.line(vt + "* " + name + "::get_" + f->name() + "() {");
        o.in();
        o.line("auto* x = std::get_if<" + idx + ">(&" + var + ");");
        o.line(box ? "return x && x->has_value() ? &**x : nullptr;" : "return x;");
        o.out();
        o.line("}");
        o.line(vt + "& " + name + "::set_" + f->name() + "() { return set_" + f->name() + "(" + vt + "{}); }");
        o.line(vt + "& " + name + "::set_" + f->name() + "(" + vt + " v) {");
        o.in();
        if (box)
          o.line("return *" + var + ".emplace<" + idx + ">(::pv::protogen::Box<" + vt + ">(std::move(v)));");
        else
          o.line("return " + var + ".emplace<" + idx + ">(std::move(v));");
        o.out();
        o.line("}");
      }
    }

    emit_len(o, name, fields, false);
    emit_len(o, name, fields, true);
    emit_write(o, name, fields, false);
    emit_write(o, name, fields, true);

    o.line("std::vector<uint8_t> " + name + "::encode() const {");
    o.in();
    o.line("pvp::SizeCacheLease lease;");
    o.line("std::vector<uint8_t> out(sized_len(lease.get()));");
    o.line("write_sized(out.data(), lease.get());");
    o.line("return out;");
    o.out();
    o.line("}");
    o.line();
    o.line("void " + name + "::encode_append(std::vector<uint8_t>& out) const {");
    o.in();
    o.line("pvp::SizeCacheLease lease;");
    o.line("size_t at = out.size();");
    o.line("out.resize(at + sized_len(lease.get()));");
    o.line("write_sized(out.data() + at, lease.get());");
    o.out();
    o.line("}");
    o.line();
    o.line("void " + name + "::encode_field(uint32_t number, std::vector<uint8_t>& out) const {");
    o.in();
    o.line("pvp::SizeCacheLease lease;");
    o.line("size_t n = sized_len(lease.get());");
    o.line("uint64_t key = (static_cast<uint64_t>(number) << 3) | 2;");
    o.line("size_t at = out.size();");
    o.line("out.resize(at + pvp::varint_size(key) + pvp::varint_size(n) + n);");
    o.line("write_sized(pvp::write_varint(pvp::write_varint(out.data() + at, key), n), lease.get());");
    o.out();
    o.line("}");
    o.line();

    emit_merge(o, m, name, fields, false);
    emit_merge(o, m, name, fields, true);

    const std::string rt = "::pv::Result<" + name + ", pvp::DecodeError>";
    o.line(rt + " " + name + "::decode(std::span<const uint8_t> data) {");
    o.in();
    o.line("pvp::Decoder d(data);");
    o.line(name + " m;");
    o.line("if (!m.merge_from(d, d.end, pvp::kRecursionLimit)) return ::pv::Err(d.take_error());");
    o.line("return m;");
    o.out();
    o.line("}");
    o.line(rt + " " + name + "::decode(std::string_view data) {");
    o.in();
    o.line("return decode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));");
    o.out();
    o.line("}");
    o.line(rt + " " + name + "::decode(const ::pv::Bytes& data) { return decode(data.span()); }");
    o.line("::pv::Result<void, pvp::DecodeError> " + name + "::decode_reusing(std::span<const uint8_t> data) {");
    o.in();
    o.line("pvp::Decoder d(data);");
    o.line("if (replace_from(d, d.end, pvp::kRecursionLimit)) return {};");
    o.line("*this = " + name + "{};");
    o.line("return ::pv::Err(d.take_error());");
    o.out();
    o.line("}");
    o.line();
  }
};

class Generator : public gp::compiler::CodeGenerator {
 public:
  uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }

  bool Generate(const gp::FileDescriptor* file, const std::string&, gp::compiler::GeneratorContext* ctx,
                std::string* error) const override {
    if (file->syntax() != gp::FileDescriptor::SYNTAX_PROTO3) {
      *error = file->name() + ": only proto3 files are supported";
      return false;
    }
    FileGen g;
    g.file = file;
    g.plan();
    if (!g.error.empty()) {
      *error = g.error;
      return false;
    }
    const std::string base = strip_proto(file->name());
    Out h, c;
    g.header(h);
    g.source(c, base + ".pv.h");
    write(ctx, base + ".pv.h", h.text());
    write(ctx, base + ".pv.cc", c.text());
    return true;
  }

 private:
  static void write(gp::compiler::GeneratorContext* ctx, const std::string& name, const std::string& text) {
    std::unique_ptr<gp::io::ZeroCopyOutputStream> out(ctx->Open(name));
    void* data;
    int size;
    size_t done = 0;
    while (done < text.size() && out->Next(&data, &size)) {
      size_t n = std::min(static_cast<size_t>(size), text.size() - done);
      std::memcpy(data, text.data() + done, n);
      done += n;
      if (n < static_cast<size_t>(size)) out->BackUp(size - static_cast<int>(n));
    }
  }
};

}  // namespace

int main(int argc, char* argv[]) {
  Generator g;
  return gp::compiler::PluginMain(argc, argv, &g);
}
