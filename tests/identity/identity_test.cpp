#include "identity/identity.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "base/base64.h"
#include "support/scratch.h"
#include "support/system.h"

namespace kalondra::identity {
namespace {

using kalondra::testing::read_text;
using kalondra::testing::ScratchFolder;
using kalondra::testing::write_text;

// RFC 8032, section 7.1, test 1 (seed) and its public key; the signatures of tests 1 and 2.
constexpr std::array<std::uint8_t, 32> kSeed = {
    0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a, 0xf4, 0x92, 0xec, 0x2c, 0xc4,
    0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32, 0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
const std::string kSeedText = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A";
const std::string kPublicKeyHex =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string file_text(const std::string& id, const std::string& seed) {
  return "{\n  \"id\": \"" + id + "\",\n  \"seed\": \"" + seed + "\"\n}";
}

unsigned mode_of(const std::filesystem::path& p) {
  return static_cast<unsigned>(std::filesystem::status(p).permissions() &
                               std::filesystem::perms::all);
}

constexpr const char* kNoModes = "los ficheros de este sistema no tienen permisos POSIX";

TEST(DeviceIdentity, DerivesTheKeyAndSignsAsTheStandardVectors) {
  auto identity = DeviceIdentity::from_seed(kSeed);
  EXPECT_EQ(hex(identity.public_key()), kPublicKeyHex);
  EXPECT_EQ(hex(identity.sign({})),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3"
            "9701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  const std::uint8_t message[] = {0x72};
  EXPECT_EQ(hex(identity.sign(message)),
            "1b79abc415a34efe5915b4c1b53d2435e731b3c92d0ba440de29cab2999fa885bd0eb3c71dfd8df6fbecf"
            "8c0ef403e8902dec8e2abd00ab9b04b1df027929609");
  EXPECT_EQ(identity.sign_base64(message), base64::encode(identity.sign(message)));
  EXPECT_EQ(identity.sign_base64(message).size(), 86u);

  // A moved identity keeps signing with the same key.
  DeviceIdentity moved = std::move(identity);
  EXPECT_EQ(hex(moved.sign(message)).substr(0, 8), "1b79abc4");
  EXPECT_FALSE(moved.id().has_value());
}

TEST(IdentityFile, IsWrittenInTheExactPrettyForm) {
  ScratchFolder dir;
  auto path = dir / "identity.json";
  auto identity = DeviceIdentity::from_seed(kSeed, path);
  ASSERT_TRUE(save(identity));
  EXPECT_EQ(read_text(path), file_text("", kSeedText));

  ASSERT_TRUE(identity.set_id("123 456 789"));
  EXPECT_EQ(read_text(path), file_text("123 456 789", kSeedText));
  ASSERT_TRUE(identity.set_id("d\u00e9j\u00e0 \"vu\""));
  EXPECT_EQ(read_text(path), file_text("d\u00e9j\u00e0 \\\"vu\\\"", kSeedText));
  EXPECT_FALSE(std::filesystem::exists(dir / "identity.tmp"));
}

struct ReadCase {
  const char* name;
  std::string text;
  // Empty: the file loads; otherwise the one-line error, with "{path}" for the file's path.
  std::string error;
  std::optional<std::string> id = std::nullopt;
};

// Test names and failures show the case's name, not its bytes.
void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class IdentityReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(IdentityReading, LoadsOrFailsLeavingTheFileAlone) {
  const ReadCase& c = GetParam();
  ScratchFolder dir;
  auto path = dir / "identity.json";
  write_text(path, c.text);
  auto loaded = load_or_create(path);
  if (c.error.empty()) {
    ASSERT_TRUE(loaded) << loaded.error().one_line();
    EXPECT_EQ(hex(loaded->public_key()), kPublicKeyHex);
    EXPECT_EQ(loaded->id(), c.id);
    EXPECT_EQ(loaded->path(), path);
  } else {
    ASSERT_FALSE(loaded);
    std::string expected = c.error;
    if (auto at = expected.find("{path}"); at != std::string::npos) {
      expected.replace(at, 6, path.string());
    }
    std::string got = loaded.error().one_line();
    EXPECT_EQ(got.substr(0, expected.size()), expected) << got;
  }
  // Reading never rewrites, and a bad file is never replaced by a new identity.
  EXPECT_EQ(read_text(path), c.text);
  EXPECT_FALSE(std::filesystem::exists(dir / "identity.tmp"));
}

const std::string S = kSeedText;

INSTANTIATE_TEST_SUITE_P(
    Cases, IdentityReading,
    ::testing::Values(
        ReadCase{"pretty_without_id", file_text("", S), "", std::nullopt},
        ReadCase{"pretty_with_id", file_text("abc", S), "", "abc"},
        ReadCase{"missing_id_key", "{\"seed\":\"" + S + "\"}", "", std::nullopt},
        ReadCase{"other_keys_skipped",
                 "{\"x\":[1,{\"y\":null}],\"seed\":\"" + S + "\",\"id\":\"7\",\"z\":true}", "",
                 "7"},
        ReadCase{"seed_with_spaces_and_newline", "{\"seed\":\"  " + S + "\\n\"}\n\n", "",
                 std::nullopt},
        ReadCase{"no_seed", "{\"id\":\"abc\"}", "identidad corrupta en {path}: "},
        ReadCase{"duplicate_seed", "{\"seed\":\"" + S + "\",\"seed\":\"" + S + "\"}",
                 "identidad corrupta en {path}: la clave \"seed\" aparece más de una vez"},
        ReadCase{"duplicate_id", "{\"id\":\"\",\"seed\":\"" + S + "\",\"id\":\"\"}",
                 "identidad corrupta en {path}: la clave \"id\" aparece más de una vez"},
        ReadCase{"number_id", "{\"id\":5,\"seed\":\"" + S + "\"}",
                 "identidad corrupta en {path}: \"id\" debe ser texto"},
        ReadCase{"null_seed", "{\"seed\":null}",
                 "identidad corrupta en {path}: \"seed\" debe ser texto"},
        ReadCase{"object_seed", "{\"seed\":{}}",
                 "identidad corrupta en {path}: \"seed\" debe ser texto"},
        ReadCase{"trailing_text", file_text("", S) + " x",
                 "identidad corrupta en {path}: texto sobrante"},
        ReadCase{"second_object", file_text("", S) + "{}",
                 "identidad corrupta en {path}: texto sobrante"},
        ReadCase{"array", "[]", "identidad corrupta en {path}: se esperaba un objeto JSON"},
        ReadCase{"bare_string", "\"" + S + "\"",
                 "identidad corrupta en {path}: se esperaba un objeto JSON"},
        ReadCase{"empty_file", "", "identidad corrupta en {path}: "},
        ReadCase{"truncated", "{\"seed\":\"" + S, "identidad corrupta en {path}: "},
        ReadCase{"bad_utf8", "{\"id\":\"\xff\",\"seed\":\"" + S + "\"}", "leyendo {path}: "},
        ReadCase{"bad_utf8_outside_strings", "{\"seed\":\"" + S + "\"}\xc3", "leyendo {path}: "},
        ReadCase{"seed_not_base64", "{\"seed\":\"!!!\"}", "semilla no descifrable: "},
        ReadCase{"seed_padded", "{\"seed\":\"" + S + "=\"}", "semilla no descifrable: "},
        ReadCase{"seed_31_bytes",
                 "{\"seed\":\"" + base64::encode(std::vector<std::uint8_t>(31, 1)) + "\"}",
                 "la semilla debe tener 32 bytes, tiene 31"},
        ReadCase{"seed_33_bytes",
                 "{\"seed\":\"" + base64::encode(std::vector<std::uint8_t>(33, 1)) + "\"}",
                 "la semilla debe tener 32 bytes, tiene 33"},
        ReadCase{"seed_empty", "{\"seed\":\"\"}", "la semilla debe tener 32 bytes, tiene 0"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(IdentityFile, DeepNestingIsRefusedNotOverflowed) {
  ScratchFolder dir;
  auto path = dir / "identity.json";
  std::string text = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  write_text(path, text);
  auto loaded = load_or_create(path);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().outermost(), "identidad corrupta en " + path.string());
  EXPECT_EQ(read_text(path), text);
}

TEST(IdentityFile, FirstUseCreatesAPrivateFileInPrivateFolders) {
  if (!kalondra::testing::has_posix_modes()) GTEST_SKIP() << kNoModes;
  ScratchFolder dir;
  auto path = dir / "a" / "b" / "identity.json";
  ASSERT_TRUE(load_or_create(path));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
}

TEST(IdentityFile, FirstUseCreatesTheFileAndItsFolders) {
  ScratchFolder dir;
  auto path = dir / "a" / "b" / "identity.json";
  auto created = load_or_create(path);
  ASSERT_TRUE(created) << created.error().one_line();
  EXPECT_FALSE(created->id().has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "a" / "b" / "identity.tmp"));

  std::string text = read_text(path);
  const std::string prefix = "{\n  \"id\": \"\",\n  \"seed\": \"";
  EXPECT_EQ(text.substr(0, prefix.size()), prefix);
  EXPECT_EQ(text.size(), std::string("{\n  \"id\": \"\",\n  \"seed\": \"\"\n}").size() + 43);

  // The next run reads the same key back, and two first runs do not share a seed.
  auto again = load_or_create(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key(), created->public_key());
  auto other = load_or_create(dir / "c" / "identity.json");
  ASSERT_TRUE(other);
  EXPECT_NE(other->public_key(), created->public_key());
}

TEST(IdentityFile, SetIdWritesOnlyWhenTheIdChanges) {
  ScratchFolder dir;
  auto path = dir / "identity.json";
  const std::string compact = "{\"id\":\"42\",\"seed\":\"" + kSeedText + "\"}";
  write_text(path, compact);
  auto identity = load_or_create(path);
  ASSERT_TRUE(identity);

  ASSERT_TRUE(identity->set_id("42"));
  EXPECT_EQ(read_text(path), compact);  // same ID: the file is not touched

  ASSERT_TRUE(identity->set_id("43"));
  EXPECT_EQ(identity->id(), "43");
  EXPECT_EQ(read_text(path), file_text("43", kSeedText));
}

TEST(IdentityFile, SaveFailuresNameTheStepAndKeepTheOldFile) {
  ScratchFolder dir;
  auto path = dir / "identity.json";
  write_text(path, file_text("old", kSeedText));
  auto identity = load_or_create(path);
  ASSERT_TRUE(identity);

  // The temporary file cannot be written: a folder stands in its place.
  std::filesystem::create_directory(dir / "identity.tmp");
  auto failed = identity->set_id("new");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().outermost(), "escribiendo " + (dir / "identity.tmp").string());
  EXPECT_EQ(identity->id(), "old");  // a failed save keeps the old ID
  EXPECT_EQ(read_text(path), file_text("old", kSeedText));
  std::filesystem::remove(dir / "identity.tmp");

  // The rename cannot replace the real path: it is a folder that is not empty.
  auto blocked = dir / "blocked" / "identity.json";
  std::filesystem::create_directories(blocked / "inside");
  auto other = DeviceIdentity::from_seed(kSeed, blocked);
  auto renamed = save(other);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().outermost(), "renombrando a " + blocked.string());
  EXPECT_EQ(read_text(dir / "blocked" / "identity.tmp"), file_text("", kSeedText));

  // The parent cannot be created: a file stands in its place.
  write_text(dir / "plain", "x");
  auto nested = DeviceIdentity::from_seed(kSeed, dir / "plain" / "sub" / "identity.json");
  auto made = save(nested);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().outermost(), "creando " + (dir / "plain" / "sub").string());
}

TEST(IdentityFile, AStaleWorldReadableTemporaryDoesNotLeakTheSeed) {
  if (!kalondra::testing::has_posix_modes()) GTEST_SKIP() << kNoModes;
  ScratchFolder dir;
  write_text(dir / "identity.tmp", "stale");
  std::filesystem::permissions(dir / "identity.tmp", static_cast<std::filesystem::perms>(0644));
  ASSERT_TRUE(save(DeviceIdentity::from_seed(kSeed, dir / "identity.json")));
  EXPECT_EQ(mode_of(dir / "identity.json"), 0600u);
}

TEST(IdentityFile, APlantedLinkAtTheTemporaryPathReceivesNothing) {
  ScratchFolder dir;
  write_text(dir / "elsewhere", "untouched");
  std::error_code ec;
  std::filesystem::create_symlink(dir / "elsewhere", dir / "identity.tmp", ec);
  if (ec) GTEST_SKIP() << "no se pueden crear enlaces simbólicos aquí: " << ec.message();
  ASSERT_TRUE(save(DeviceIdentity::from_seed(kSeed, dir / "identity.json")));
  EXPECT_EQ(read_text(dir / "elsewhere"), "untouched");
  EXPECT_EQ(read_text(dir / "identity.json"), file_text("", kSeedText));
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "identity.json"));
}

TEST(IdentityFile, UnreadablePathFailsUnderReading) {
  ScratchFolder dir;
  std::filesystem::create_directory(dir / "identity.json");
  auto loaded = load_or_create(dir / "identity.json");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().outermost(), "leyendo " + (dir / "identity.json").string());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "identity.json"));
}

TEST(IdentityFile, TemporaryPathReplacesOrAddsTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/c/identity.json", "/c/identity.tmp"},
      {"/c/identity", "/c/identity.tmp"},
      {"/c/id.backup.json", "/c/id.backup.tmp"},
      {"rel/identity.json", "rel/identity.tmp"},
  };
  for (const auto& [path, tmp] : cases) {
    EXPECT_EQ(temporary_path(path), std::filesystem::path(tmp)) << path;
  }
}

TEST(IdentityFile, WithoutExtensionSavesThroughTheAddedTmp) {
  ScratchFolder dir;
  auto created = load_or_create(dir / "identity");
  ASSERT_TRUE(created);
  EXPECT_TRUE(std::filesystem::exists(dir / "identity"));
  EXPECT_FALSE(std::filesystem::exists(dir / "identity.tmp"));
}

}  // namespace
}  // namespace kalondra::identity
