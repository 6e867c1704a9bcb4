#include "protocol/msg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kalondra::protocol {
namespace {

using ::testing::HasSubstr;

Msg with_type(std::string type) {
  Msg m;
  m.type = std::move(type);
  return m;
}

Msg full_message() {
  Msg m = with_type("t");
  m.pubkey = "pk";
  m.id = "i";
  m.version = "v";
  m.nonce = "n";
  m.signature = "s";
  m.endpoint = "e";
  m.online = true;
  m.target_id = "ti";
  m.to_id = "oi";
  m.to_pubkey = "op";
  m.to_endpoint = "oe";
  m.from_id = "fi";
  m.from_pubkey = "fp";
  m.from_endpoint = "fe";
  m.ticket = "tk";
  m.code = "c";
  m.message = "m";
  m.reason = "r";
  return m;
}

struct WriteCase {
  const char* name;
  Msg msg;
  std::string json;
};

TEST(MsgJsonTest, WritesCompactObjectInFieldOrder) {
  Msg first_hello = with_type("hello");
  first_hello.pubkey = "PK";
  first_hello.version = "kalondra/0.1.0";
  Msg later_hello = first_hello;
  later_hello.id = "123 456 789";
  Msg offline = with_type("lookup_ok");
  offline.id = "42";
  offline.online = false;
  Msg online = offline;
  online.online = true;
  online.endpoint = "1.2.3.4:5";

  const std::vector<WriteCase> cases = {
      {"only type", with_type("ping"), R"({"type":"ping"})"},
      {"first hello", first_hello, R"({"type":"hello","pubkey":"PK","version":"kalondra/0.1.0"})"},
      {"later hello", later_hello,
       R"({"type":"hello","pubkey":"PK","id":"123 456 789","version":"kalondra/0.1.0"})"},
      {"online false left out", offline, R"({"type":"lookup_ok","id":"42"})"},
      {"online true between endpoint and target_id", online,
       R"({"type":"lookup_ok","id":"42","endpoint":"1.2.3.4:5","online":true})"},
      {"every field", full_message(),
       R"({"type":"t","pubkey":"pk","id":"i","version":"v","nonce":"n","signature":"s",)"
       R"("endpoint":"e","online":true,"target_id":"ti","to_id":"oi","to_pubkey":"op",)"
       R"("to_endpoint":"oe","from_id":"fi","from_pubkey":"fp","from_endpoint":"fe",)"
       R"("ticket":"tk","code":"c","message":"m","reason":"r"})"},
      {"our feature list comes last",
       [] {
         Msg m = with_type("connect_ready");
         m.to_id = "5";
         m.ticket = "tk";
         m.features = "cpace vp9";
         return m;
       }(),
       R"({"type":"connect_ready","to_id":"5","ticket":"tk","features":"cpace vp9"})"},
      {"empty strings are present",
       [] {
         Msg m = with_type("");
         m.code = "";
         return m;
       }(),
       R"({"type":"","code":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_json(c.msg), c.json);
    auto strict = serialize_msg(c.msg);
    ASSERT_TRUE(strict);
    EXPECT_EQ(*strict, c.json);
    auto back = parse_msg(c.json);
    ASSERT_TRUE(back) << back.error().one_line();
    EXPECT_EQ(*back, c.msg);
  }
  EXPECT_EQ(to_json(with_type("ping")).size(), 15u);
}

TEST(MsgJsonTest, EscapesControlCharactersAndKeepsUnicode) {
  Msg m = with_type("e2e_key");
  m.message = std::string("línea\nuna\ttab\r\x01\x1f\x7f \"comillas\" \\ /", 33);
  m.reason = "ñandú € 😀";
  m.message->push_back('\0');
  const std::string json = to_json(m);
  EXPECT_EQ(json.find('\n'), std::string::npos);
  EXPECT_EQ(json.find('\0'), std::string::npos);
  EXPECT_THAT(json, HasSubstr(R"(\n)"));
  EXPECT_THAT(json, HasSubstr(R"(\u0001\u001f)"));
  EXPECT_THAT(json, HasSubstr(R"(\u0000")"));
  EXPECT_THAT(json, HasSubstr(R"(\"comillas\" \\ /)"));
  EXPECT_THAT(json, HasSubstr("\"reason\":\"ñandú € 😀\""));  // raw UTF-8, not \u escapes
  auto back = parse_msg(json);
  ASSERT_TRUE(back) << back.error().one_line();
  EXPECT_EQ(*back, m);
}

TEST(MsgJsonTest, InvalidUtf8CannotBeSerialised) {
  Msg m = with_type("hello");
  m.id = "ab\xff";
  auto strict = serialize_msg(m);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().kind(), ErrorKind::InvalidData);
  EXPECT_THAT(strict.error().one_line(), HasSubstr("UTF-8"));
  EXPECT_EQ(to_json(m), "{\"type\":\"hello\",\"id\":\"ab\xEF\xBF\xBD\"}");
}

struct ReadCase {
  const char* name;
  std::string json;
  Msg expected;
};

TEST(MsgJsonTest, ReadsWhatTheRulesAllow) {
  Msg offline = with_type("lookup_ok");
  offline.id = "7";
  Msg hello = with_type("hello");
  hello.pubkey = "k";
  hello.id = "9";
  Msg pubkey_null = with_type("e2e_key");
  pubkey_null.signature = "s";
  Msg escaped = with_type("ñ😀");

  const std::vector<ReadCase> cases = {
      {"keys in any order", R"({"version":"kalondra/0.1.0","id":"9","pubkey":"k","type":"hello"})",
       [&] {
         Msg m = hello;
         m.version = "kalondra/0.1.0";
         return m;
       }()},
      {"online false", R"({"type":"lookup_ok","id":"7","online":false})", offline},
      {"online absent", R"({"type":"lookup_ok","id":"7"})", offline},
      {"unknown key holding an array of objects",
       R"({"type":"pong","extra":[{"a":1},{"b":[true,null,{"c":"d"}]}]})", with_type("pong")},
      {"known names inside an unknown value are not fields",
       R"({"type":"pong","x":{"type":"other","id":5,"online":"yes"},"y":[{"id":null}]})",
       with_type("pong")},
      {"unknown scalar keys, one of them twice",
       R"({"n":1.5e3,"type":"pong","n":-2,"s":"t","b":false,"z":null})", with_type("pong")},
      {"null string is absent", R"({"type":"e2e_key","pubkey":null,"signature":"s"})", pubkey_null},
      {"white space around tokens and after the object",
       " {\n\"type\" : \"hello\",\t\"pubkey\":\"k\" ,\"id\":\"9\"}\r\n \t", hello},
      {"escapes decoded", R"({"type":"\u00f1\ud83d\ude00"})", escaped},
      // Another server's "features" of another shape is skipped like any unknown key.
      {"features not a string", R"({"type":"registered","id":"9","features":["vp9",{"a":1}]})",
       [] {
         Msg m = with_type("registered");
         m.id = "9";
         return m;
       }()},
      {"features a number", R"({"type":"pong","features":3})", with_type("pong")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_msg(c.json);
    ASSERT_TRUE(got) << got.error().one_line();
    EXPECT_EQ(*got, c.expected);
  }
}

struct RefuseCase {
  const char* name;
  std::string json;
  const char* error_part;
};

std::string nested(std::size_t levels) {
  // The message object is level 1; the rest nest inside an unknown key.
  std::string s = R"({"type":"ping","deep":)";
  s += std::string(levels - 1, '[');
  s += std::string(levels - 1, ']');
  s += '}';
  return s;
}

TEST(MsgJsonTest, RefusesWhatTheRulesForbid) {
  const std::vector<RefuseCase> cases = {
      {"missing type", R"({"id":"1"})", "type"},
      {"type null", R"({"type":null})", "type"},
      {"type a number", R"({"type":5})", "type"},
      {"code a number", R"({"type":"error","code":404})", "code"},
      {"id twice", R"({"type":"registered","id":"1","id":"2"})", "«id» repetido"},
      {"id twice, the first null", R"({"type":"registered","id":null,"id":"2"})", "repetido"},
      {"type twice", R"({"type":"a","type":"a"})", "repetido"},
      {"online a string", R"({"type":"lookup_ok","online":"true"})", "online"},
      {"online null", R"({"type":"lookup_ok","online":null})", "online"},
      {"online a number", R"({"type":"lookup_ok","online":1})", "online"},
      {"string field holding an object", R"({"type":"x","ticket":{}})", "ticket"},
      {"string field holding an array", R"({"type":"x","nonce":["a"]})", "nonce"},
      {"top level array", R"(["ping"])", "objeto"},
      {"top level string", R"("ping")", "objeto"},
      {"empty text", "", "el texto acaba antes de completar un valor JSON (byte 1)"},
      {"only white space", " \r\n", "el texto acaba antes de completar un valor JSON"},
      {"trailing characters", R"({"type":"ping"} x)", "texto sobrante tras el valor JSON"},
      {"two objects", R"({"type":"ping"}{"type":"ping"})", "texto sobrante tras el valor JSON"},
      {"non-JSON white space after the object", "{\"type\":\"ping\"}\xC2\xA0", "texto sobrante"},
      {"NUL and more after the object", std::string("{\"type\":\"ping\"}\0garbage", 23), "nulo"},
      {"NUL alone after the object", std::string("{\"type\":\"ping\"}\0", 16), "nulo"},
      {"NUL inside a string", std::string("{\"type\":\"pi\0ng\"}", 16), "nulo"},
      {"unterminated", R"({"type":"pi)", "cadena sin comillas de cierre"},
      {"invalid UTF-8 inside a string", "{\"type\":\"\xC3\x28\"}",
       "UTF-8 no válido dentro de una cadena"},
      {"byte-order mark", "\xEF\xBB\xBF{\"type\":\"ping\"}", "marca"},
      {"129 levels", nested(129), "128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_msg(c.json);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidData);
    EXPECT_THAT(got.error().one_line(), HasSubstr(c.error_part));
  }
  auto deepest = parse_msg(nested(128));
  ASSERT_TRUE(deepest) << deepest.error().one_line();
  EXPECT_EQ(deepest->type, "ping");
}

// The JSON reader's faults reach the user in Spanish, with where the reading stopped; none of
// the library's own English wording comes through.
TEST(MsgJsonTest, MalformedJsonIsDescribedInSpanish) {
  struct Case {
    std::string json;
    const char* reason;
  };
  const Case cases[] = {
      {"{\"type\":\"x\ny\"}", "carácter de control sin escapar dentro de una cadena (byte"},
      {R"({"type":"\ud800"})", "secuencia \\u no válida dentro de una cadena (byte"},
      {R"({"type":"\uzz"})", "secuencia \\u no válida dentro de una cadena (byte"},
      {R"({"type":"\q"})", "carácter no permitido tras «\\» dentro de una cadena (byte"},
      {R"({"type":tru})", "valor no válido (byte"},
      {R"({"type":-})", "número no válido (byte"},
      {R"({"type" "ping"})", "falta «:» tras el nombre de una clave (byte"},
      {R"({1:2})", "se esperaba el nombre de una clave entre comillas (byte 2)"},
      {R"({"type":"ping",})", "se esperaba el nombre de una clave entre comillas (byte"},
      {R"({"type":"ping" 1})", "objeto sin cerrar: se esperaba «,» o «}» (byte"},
      {R"({"type":"ping","x":[1 2]})", "lista sin cerrar: se esperaba «,» o «]» (byte"},
      {R"({"type":"ping")", "el texto acaba antes de completar un valor JSON (byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = parse_msg(c.json);
    ASSERT_FALSE(got);
    const std::string text = got.error().one_line();
    EXPECT_TRUE(text.starts_with(c.reason)) << text;
    for (const char* english : {"syntax error", "parse error", "while parsing", "last read",
                                "json.exception", "unexpected", "invalid"}) {
      EXPECT_EQ(text.find(english), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace kalondra::protocol
