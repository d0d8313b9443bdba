// Tests of the unpack directory template rules that pack and verify apply. The templates
// the command line refuses are tested through the tool, with its messages, in pack_test.cpp.

#include "unpack_template.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using archive::isCacheTemplate;
using archive::unpackTemplateFault;
using namespace std::string_literals;

TEST(UnpackTemplate, AcceptsAbsoluteTemplatesOfKnownVariablesInAnyCase) {
  for (const std::string& good : {
           "/opt/app"s,
           "/"s,
           "{CACHE_DIR}/myapp"s,
           "{temp}/app_{Pid}_{tImE}"s,
           "{HOME}/.app/{PROGRAM_BASE}"s,
           "{Program_Dir}/.unpacked/{PROGRAM}"s,
           "{TEMP}"s,
           "/with space/and-\xff-bytes"s,
           "/" + std::string(1022, 'a'),
       }) {
    EXPECT_EQ(unpackTemplateFault(good), std::nullopt) << good;
  }
}

TEST(UnpackTemplate, RefusesANulByteThatNoCommandLineHolds) {
  EXPECT_EQ(unpackTemplateFault("/opt\0x"s), "it holds a NUL byte at byte 4");
}

TEST(UnpackTemplate, OnlyPidAndTimeMakeAFreshDirectory) {
  struct Case {
    std::string unpack_template;
    bool cache;
  };
  const std::vector<Case> cases{
      {"{CACHE_DIR}/app", true},
      {"/opt/app", true},
      {"{TEMP}/{PROGRAM_BASE}-{HOME}", true},
      {"{TEMP}/PID-TIME", true},  // the names without braces are plain bytes
      {"{TEMP}/app_{PID}", false},
      {"{TEMP}/app_{time}", false},
      {"{HOME}/{Pid}/{PROGRAM}", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isCacheTemplate(c.unpack_template), c.cache) << c.unpack_template;
  }
}

}  // namespace
