// The JSON form of the access messages: exact bytes written, and what the reader accepts.

#include "access/control.h"

#include <gtest/gtest.h>

#include "secure/harness.h"

namespace kalondra::access {
namespace {

using kalondra::testing::bytes_of;
using kalondra::testing::text_of;

TEST(ControlTest, EncodesExactBytes) {
  struct Row {
    Control control;
    std::string json;
  };
  const std::vector<Row> rows = {
      {Auth{"Xy7#kñ"}, R"({"type":"auth","password":"Xy7#kñ"})"},
      {AuthOk{}, R"({"type":"auth_ok"})"},
      {AuthFail{"contraseña incorrecta"},
       R"({"type":"auth_fail","reason":"contraseña incorrecta"})"},
      {SessionError{"no hay pantalla"}, R"({"type":"session_error","reason":"no hay pantalla"})"},
      {Auth{"a\"b\\c\n\x01/"}, R"({"type":"auth","password":"a\"b\\c\n\u0001/"})"},
      {Auth{""}, R"({"type":"auth","password":""})"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(text_of(encode_control(row.control)), row.json);
    auto back = decode_control(bytes_of(row.json));
    ASSERT_TRUE(back) << row.json;
    EXPECT_EQ(*back, row.control);
  }
  EXPECT_EQ(encode_control(AuthOk{}).size(), 18u);
}

TEST(ControlTest, ReadsLeniently) {
  struct Row {
    std::string json;
    Control expected;
  };
  const std::vector<Row> rows = {
      {R"({"password":"p","type":"auth"})", Auth{"p"}},
      {R"({"type":"auth","password":"p","extra":1})", Auth{"p"}},
      {R"({"type":"auth","password":"p","reason":[{"x":null}]})", Auth{"p"}},
      {R"({"type":"auth_ok","password":5})", AuthOk{}},
      {R"({"type":"auth_fail","reason":"r","password":null})", AuthFail{"r"}},
      {" {\"type\":\"session_error\",\"reason\":\"r\"} \t\r\n", SessionError{"r"}},
      {R"({"type":"auth","password":"\u00f1"})", Auth{"ñ"}},
  };
  for (const Row& row : rows) {
    auto got = decode_control(bytes_of(row.json));
    ASSERT_TRUE(got) << row.json << ": " << got.error().one_line();
    EXPECT_EQ(*got, row.expected) << row.json;
  }
}

TEST(ControlTest, RefusesUnreadableMessages) {
  auto nested = [](int levels) {
    return R"({"type":"auth_ok","x":)" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };
  struct Row {
    std::string json;
    std::string error;  // empty: any error text
  };
  const std::vector<Row> rows = {
      {R"({"type":"auth"})", "falta el campo «password»"},
      {R"({"type":"auth_fail"})", "falta el campo «reason»"},
      {R"({"type":"session_error","password":"x"})", "falta el campo «reason»"},
      {R"({"password":"p"})", "falta el campo «type»"},
      {R"({"type":"AUTH","password":"p"})", "tipo de mensaje desconocido: «AUTH»"},
      {R"({"type":"hello"})", "tipo de mensaje desconocido: «hello»"},
      {R"({"type":1})", "tipo no válido en «type»: un número, se esperaba una cadena"},
      {R"({"type":"auth","password":null})",
       "tipo no válido en «password»: null, se esperaba una cadena"},
      {R"({"type":"auth","password":["p"]})",
       "tipo no válido en «password»: una lista, se esperaba una cadena"},
      {R"({"type":"auth","type":"auth_ok","password":"p"})", "campo «type» repetido"},
      {R"({"type":"auth","password":"a","password":"b"})", "campo «password» repetido"},
      {R"(["auth"])", "se esperaba un objeto y llegó una lista"},
      {R"("auth")", "se esperaba un objeto y llegó una cadena"},
      {R"({"type":"auth_ok"} x)", ""},
      {R"({"type":"auth_ok"}{})", ""},
      {std::string("{\"type\":\"auth_ok\"}\0garbage", 26), ""},
      {R"({"type":"auth_ok")", ""},
      {"", ""},
      {"\xEF\xBB\xBF{\"type\":\"auth_ok\"}", ""},
      {"{\"type\":\"auth\",\"password\":\"\xC3\x28\"}", ""},
      {nested(129), "anidamiento de más de 128 niveles"},
  };
  for (const Row& row : rows) {
    auto got = decode_control(bytes_of(row.json));
    ASSERT_FALSE(got) << row.json;
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidData);
    if (!row.error.empty()) {
      EXPECT_EQ(got.error().one_line(), row.error) << row.json;
    }
  }
  EXPECT_TRUE(decode_control(bytes_of(nested(128))));
}

}  // namespace
}  // namespace kalondra::access
