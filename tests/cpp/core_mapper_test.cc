// Mapper base: opset dispatch, custom mode, log streams and the shared small operations.
#include <gtest/gtest.h>

#include <functional>

#include "core/mapper.h"
#include "core_test_util.h"

using namespace tarvel2onnx;
using coretest::ExportOpset;
using coretest::FatalLine;

namespace {

int g_body = 0;  // number of the per-opset body that ran last (-1: the custom-operator path)

// The mappers here override different sets of opset bodies, and g_body shows which one the base
// class chose. The bodies touch neither parser nor helper, so null pointers are enough to
// construct them.
class Only7Mapper : public Mapper {
 public:
  using Mapper::Mapper;
  void Opset7() override { g_body = 7; }
};

class Body13And7Mapper : public Mapper {
 public:
  using Mapper::Mapper;
  void Opset13() override { g_body = 13; }
  void Opset7() override { g_body = 7; }
};

class Body7_10_18Mapper : public Mapper {
 public:
  using Mapper::Mapper;
  void Opset18() override { g_body = 18; }
  void Opset10() override { g_body = 10; }
  void Opset7() override { g_body = 7; }
};

// Has no body for opsets 7 and 8, so there the dispatch ends in the Opset7 of Mapper itself, which
// is fatal.
class Only9Mapper : public Mapper {
 public:
  using Mapper::Mapper;
  void Opset9() override { g_body = 9; }
};

// Inherits a working Opset7, so if custom mode were ignored g_body would be 7 instead of -1.
class CustomRecordingMapper : public Only7Mapper {
 public:
  using Only7Mapper::Only7Mapper;
  void EmitCustomOp() override { g_body = -1; }
};

// Runs one dispatch of M at the given opset and returns the number its body left. The scope has to
// be in place before ConvertByOpset, which chooses by the export opset.
template <typename M>
int BodyAt(int32_t opset) {
  ExportOpset scope(opset);
  M mapper(nullptr, nullptr, 0, 0);
  // Cleared so that a number left by an earlier call cannot pass for this one; 0 then means that
  // no recording body ran.
  g_body = 0;
  mapper.ConvertByOpset();
  return g_body;
}

}  // namespace

TEST(MapperDispatch, RunsTheHighestOverrideNotAboveTheExportOpset) {
  struct Row {
    int32_t opset;
    // Expected body number per mapper. A 0 under only9 marks an opset where the call would abort
    // the process, so the loop skips it and the death test below covers it.
    int only7, body13_7, body7_10_18, only9;
  };
  // The 7/10/18 mapper shows the fallback best: opsets 7 to 9 run body 7, 10 to 17 run body 10,
  // and from 18 on body 18 runs.
  const Row rows[] = {
      {7, 7, 7, 7, 0},    {8, 7, 7, 7, 0},    {9, 7, 7, 7, 9},    {10, 7, 7, 10, 9},
      {11, 7, 7, 10, 9},  {12, 7, 7, 10, 9},  {13, 7, 13, 10, 9}, {14, 7, 13, 10, 9},
      {15, 7, 13, 10, 9}, {16, 7, 13, 10, 9}, {17, 7, 13, 10, 9}, {18, 7, 13, 18, 9},
      {19, 7, 13, 18, 9},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE("opset " + std::to_string(r.opset));
    EXPECT_EQ(BodyAt<Only7Mapper>(r.opset), r.only7);
    EXPECT_EQ(BodyAt<Body13And7Mapper>(r.opset), r.body13_7);
    EXPECT_EQ(BodyAt<Body7_10_18Mapper>(r.opset), r.body7_10_18);
    if (r.only9 != 0) EXPECT_EQ(BodyAt<Only9Mapper>(r.opset), r.only9);
  }
}

TEST(MapperDispatchDeathTest, ReachingTheBaseOpset7IsFatal) {
  const std::string line = FatalLine(
      "The error occurred because the Mapper class did not override the Opset function. Please "
      "double-check if the Opset function is implemented correctly.");
  for (int32_t opset : {7, 8}) {
    EXPECT_DEATH(BodyAt<Only9Mapper>(opset), line) << opset;
  }
  // A plain Mapper overrides nothing, so even opset 19 falls through to the base Opset7.
  EXPECT_DEATH(BodyAt<Mapper>(19), line);
}

// With custom set to true this also fixes an order: the range check has to come before the custom
// path, or EmitCustomOp would run and the process would not die.
TEST(MapperDispatchDeathTest, ExportOpsetOutsideSevenToNineteenIsFatalAlsoInCustomMode) {
  const std::string line =
      FatalLine("[Tarvel2ONNX] Only support opset_version in range of [7, 19].");
  for (int32_t opset : {6, 20, -1}) {
    for (bool custom : {false, true}) {
      // The invalid opset is set inside the statement, so it exists only in the child process.
      EXPECT_DEATH(
          {
            ExportOpset scope(opset);
            CustomRecordingMapper mapper(nullptr, nullptr, 0, 0);
            mapper._custom_mode = custom;
            mapper.ConvertByOpset();
          },
          line)
          << opset << " custom " << custom;
    }
  }
}

TEST(MapperDispatch, CustomModeTakesTheCustomOperatorPathInsteadOfABody) {
  ExportOpset scope(13);
  CustomRecordingMapper mapper(nullptr, nullptr, 0, 0);
  mapper._custom_mode = true;
  g_body = 0;
  mapper.ConvertByOpset();
  EXPECT_EQ(g_body, -1);
}

TEST(MapperDispatchDeathTest, BaseCustomOperatorExportNamesTheFrameworkOperator) {
  // The class serves many operators (relu, sigmoid, ...): the line names the one listed.
  auto parser = coretest::ParserWithOps({{"sigmoid", "s"}, {"relu", "y"}});
  OnnxHelper helper;
  // The arguments 0 and 1 select the second listed operator, relu. The expected line contains
  // neither the class name nor the custom type, so both are set to differ from it. Only7Mapper
  // leaves EmitCustomOp to the base class, which makes the call fatal.
  EXPECT_DEATH(
      {
        ExportOpset scope(11);
        Only7Mapper mapper(parser.get(), &helper, 0, 1);
        mapper._class_name = "ActivationMapper";
        mapper._custom_mode = true;
        mapper._custom_type = "MyRelu";
        mapper.ConvertByOpset();
      },
      FatalLine("Operator relu doesn't support export as custom operator."));
}

TEST(Mapper, ConstructorAndFlags) {
  auto parser = coretest::ParserWithOps({{"relu", "y"}});
  OnnxHelper helper;
  Mapper* mapper = new Only7Mapper(parser.get(), &helper, 0, 0, "GivenName");
  EXPECT_FALSE(mapper->_custom_mode);
  EXPECT_TRUE(mapper->_custom_type.empty());
  EXPECT_TRUE(mapper->_target_backend.empty());
  EXPECT_FALSE(mapper->GetExperimentalFlag());
  EXPECT_FALSE(mapper->GetCustomMode());
  EXPECT_EQ(mapper->_program_parser, parser.get());
  EXPECT_EQ(mapper->_onnx_helper, &helper);
  EXPECT_EQ(mapper->_class_name, "GivenName");
  EXPECT_EQ(mapper->MinimumOpset(true), 7);
  mapper->SetExperimentalFlag();
  EXPECT_TRUE(mapper->GetExperimentalFlag());
  mapper->_custom_mode = true;
  EXPECT_TRUE(mapper->GetCustomMode());
  // Well defined only as long as the destructor of Mapper is virtual.
  delete mapper;  // through the base pointer
}

namespace {

// The unnamed namespace keeps this apart from the helper of the same name in the constant builder
// tests, even when both are linked into one program.
std::string CaptureStdout(const std::function<void()>& body) {
  testing::internal::CaptureStdout();
  body();
  return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(MapperLogStreams, PrefixesNameTheOperatorTypeAndFirstOutput) {
  auto parser = coretest::ParserWithOps({{"pool2d", "pool2d_0.tmp_0"}, {"feed", ""}});
  // Opset 9 is below the level 11 passed to InfoStream in the third case; at 11 or above that case
  // would print nothing.
  ExportOpset scope(9);
  Only7Mapper pool(parser.get(), nullptr, 0, 0);
  // Index 1 is the feed operator with an empty output name. Its prefix keeps the colon and the
  // space, giving "[feed: ]".
  Only7Mapper no_output(parser.get(), nullptr, 0, 1);
  struct Case {
    std::function<void()> body;
    std::string expected;
  };
  const Case cases[] = {
      {[&] { pool.ErrorStream() << "bad " << 3 << std::endl; },
       "[ERROR][Tarvel2ONNX] [pool2d: pool2d_0.tmp_0] bad 3\n"},
      {[&] { pool.WarningStream() << "careful" << std::endl; },
       "[WARN][Tarvel2ONNX] [pool2d: pool2d_0.tmp_0] careful\n"},
      {[&] { pool.InfoStream(true, 11) << MinimalOpsetText(11) << std::endl; },
       "[Tarvel2ONNX] [pool2d: pool2d_0.tmp_0] Requires the minimal opset version of 11.\n"},
      {[&] { no_output.ErrorStream() << "x" << std::endl; }, "[ERROR][Tarvel2ONNX] [feed: ] x\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(CaptureStdout(c.body), c.expected);
}

// The condition is verbose and export opset strictly below the level: 8 against 9 prints, 9
// against 9 does not.
TEST(MapperLogStreams, InfoStreamPrintsOnlyWhenVerboseAndBelowTheLevel) {
  auto parser = coretest::ParserWithOps({{"relu", "y"}});
  struct Row {
    bool verbose;
    int32_t export_opset, level;
    bool printed;
  };
  const Row rows[] = {
      {true, 8, 9, true},    {true, 9, 9, false}, {true, 10, 9, false}, {false, 8, 9, false},
      {false, 7, 19, false}, {true, 7, 19, true}, {true, 19, 7, false}, {true, 12, 13, true},
  };
  for (const Row& r : rows) {
    ExportOpset scope(r.export_opset);
    Only7Mapper mapper(parser.get(), nullptr, 0, 0);
    // Text is written to the stream in every row, so the silent rows show that a suppressed stream
    // still accepts output and drops it.
    const std::string out =
        CaptureStdout([&] { mapper.InfoStream(r.verbose, r.level) << "m" << std::endl; });
    EXPECT_EQ(out, r.printed ? "[Tarvel2ONNX] [relu: y] m\n" : "")
        << r.verbose << " " << r.export_opset << " " << r.level;
  }
}

// arrange covers the half-open range from start up to but not including end, so (-2, 1) gives -2,
// -1, 0 and (5, 6) a single element.
TEST(MapperSharedOps, MinimalOpsetTextAndArrange) {
  EXPECT_EQ(MinimalOpsetText(11), "Requires the minimal opset version of 11.");
  EXPECT_EQ(MinimalOpsetText(-1), "Requires the minimal opset version of -1.");
  EXPECT_EQ(arrange(0, 4), (std::vector<int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(arrange(-2, 1), (std::vector<int64_t>{-2, -1, 0}));
  EXPECT_EQ(arrange(5, 6), (std::vector<int64_t>{5}));
  CheckOrAbort(true, "never printed");
}

TEST(MapperSharedOpsDeathTest, ArrangeAndCheckOrAbortFailures) {
  const std::string arrange_line = FatalLine("In arrange(), end must be greater than start.");
  // Equal bounds are fatal too; arrange never returns an empty list for them.
  EXPECT_DEATH(arrange(3, 3), arrange_line);
  EXPECT_DEATH(arrange(4, 1), arrange_line);
  EXPECT_DEATH(CheckOrAbort(false, "Input X must be 4-D."), FatalLine("Input X must be 4-D."));
}

// No ExportOpset is set here, so the check holds only if tests that ran earlier in the same
// process leave the value at 7.
TEST(MapperExportOpset, IsSevenWhenTheLibraryIsLoaded) { EXPECT_EQ(_export_opset, 7); }
