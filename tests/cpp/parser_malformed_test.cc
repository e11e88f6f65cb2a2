// Malformed models: every bad program or parameter file is refused with false and the exact log
// lines, from files and from memory, without reading past the end of anything. The sanitizer
// build runs these tests (scripts/sanitize.sh).

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "parser_test_util.h"

using namespace parser_test;
using tarvel2onnx::ProgramParser;

namespace {

// These messages are compared character by character with the captured log, so spelling and
// punctuation count. The file and buffer variants differ by a comma and by "the", and changing a
// literal here only makes sense together with the message the parser logs.
const char kFileFail[] =
    "Unexcepted situation happend while reading parameters of TarvelTarvel model.";
const char kBufferFail[] =
    "Unexcepted situation happend, while reading the parameters of TarvelTarvel model.";
const char kParamsFile[] = "Failed to load parameters of TarvelTarvel model.";
const char kParamsMemory[] = "Failed to load parameters of TarvelTarvel model from memory.";
const char kProgramFile[] = "Failed to load program of TarvelTarvel model.";
const char kProgramMemory[] = "Failed to load program of TarvelTarvel model from memory.";

// The line of a parameter file with more records than the program has parameters.
std::string ExtraRecords(int parameters) {
  // The number is the count of parameters in the program, not of records in the file: a parser
  // with nothing loaded is expected to report 0.
  return "The parameter file holds more records than the program's " +
         std::to_string(parameters) + " parameters: it may belong to another program.";
}

// One fixture with the complete log expected from each loader, innermost message first. An empty
// file_lines means that the fixture is not loaded from files at all, not that a silent load is
// expected.
struct Case {
  const char* name;
  std::vector<std::string> file_lines;
  std::vector<std::string> memory_lines;
};

// Lines takes an initializer_list, which cannot be made from a vector at run time, so each line
// goes through it alone. Each one still gets its prefix and newline, and an empty vector gives an
// empty string.
std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += Lines({l});
  return out;
}

// A bad parameter record: the same detail line from both readers, then each reader's own lines.
Case Record(const char* name, const std::string& detail) {
  // Three lines in the order in which the failure travels outwards: the record's fault, the reader
  // that gave up, then the load function that called it.
  return {name, {detail, kFileFail, kParamsFile}, {detail, kBufferFail, kParamsMemory}};
}

// A refused program gives two lines only. Since the whole log is compared, a load that went on to
// read parameters and logged something about them would fail the test.
Case Program(const char* name, const std::string& detail) {
  return {name, {detail, kProgramFile}, {detail, kProgramMemory}};
}

}  // namespace

TEST(ParserMalformed, RefusedWithExactLines) {
  const std::string unparsable_file = "Failed to parse tarveltarvel model from read content.";
  const std::string unparsable_memory = "Failed to parse TarvelTarvel model from memory buffer.";
  // Some rows pin a boundary. The dimension 4294967296 is 2 to the power 32, which would turn into
  // 0 if it were narrowed to 32 bits before the range check. An empty model file is refused as
  // unreadable, whereas zero bytes in memory parse as a program without blocks, so the two
  // expected logs differ.
  const Case cases[] = {
      Record("bad_truncated_header", "Parameter record 1 ends inside its header."),
      Record("bad_negative_d", "Parameter record 0 has a negative description size -5."),
      Record(
          "bad_d_past_end",
          "Parameter record 0 has a description of 1000 bytes, past the end of the parameter data."),
      Record("bad_data_past_end",
             "Parameter record 0 needs more data bytes than the parameter data holds."),
      Record("bad_negative_dim", "Parameter record 0 has a dimension out of range: -1."),
      Record("bad_overflowing_numel", "Parameter record 0 has an element count that overflows."),
      Record("bad_overflowing_bytes",
             "Parameter record 0 needs more data bytes than the parameter data holds."),
      Record("bad_dim_beyond_32bit",
             "Parameter record 0 has a dimension out of range: 4294967296."),
      Record("bad_tensordesc",
             "Parameter record 0 has a tensor description that cannot be parsed."),
      {"bad_extra_record", {ExtraRecords(2), kFileFail, kParamsFile},
       {ExtraRecords(2), kBufferFail, kParamsMemory}},
      {"bad_lod_level", {}, {"Only supports weight with lod_level = 0.", kParamsMemory}},
      Program("bad_block_idx", "Block 1 of the TarvelTarvel model declares idx 5."),
      Program("bad_parent_idx",
              "Block 1 of the TarvelTarvel model declares parent_idx 7, which is not a block."),
      Program("bad_col_range", "The feed operator of variable x has the col 3, outside [0, 1)."),
      Program("bad_col_twice", "The feed operators of variables x and y share the col 0."),
      Program("bad_col_variable",
              "The fetch operator of variable x has the col -1, outside [0, 1)."),
      Program("bad_feed_no_arg",
              "The feed operator of the TarvelTarvel model has no output variable."),
      Program("bad_fetch_no_slot",
              "The fetch operator of the TarvelTarvel model has no input variable."),
      Program("bad_no_block", "The TarvelTarvel model holds no block."),
      {"bad_empty_file",
       {"Failed to read model file: " + FixturePath("bad_empty_file") +
            ", please make sure your model file or file path is valid.",
        kProgramFile},
       {"The TarvelTarvel model holds no block.", kProgramMemory}},
      {"bad_garbage", {unparsable_file, kProgramFile}, {unparsable_memory, kProgramMemory}},
      {"bad_missing_required",
       {unparsable_file, kProgramFile},
       {unparsable_memory, kProgramMemory}},
      {"bad_random_bytes", {unparsable_file, kProgramFile}, {unparsable_memory, kProgramMemory}},
  };
  for (const auto& c : cases) {
    // Loading bad_lod_level from files ends the process, as FatalRecords below expects, so running
    // it here would take the whole test binary down. Its file variant is therefore left to the
    // death test.
    if (!c.file_lines.empty()) {
      ProgramParser p;
      Loaded r = LoadFiles(&p, c.name);
      EXPECT_FALSE(r.ok) << c.name;
      EXPECT_EQ(r.log, Join(c.file_lines)) << c.name << " (files)";
    }
    // A second parser, so that nothing left behind by the refused file load can influence the
    // memory load.
    ProgramParser p;
    Loaded r = LoadMemory(&p, c.name);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.log, Join(c.memory_lines)) << c.name << " (memory)";
  }
}

TEST(ParserMalformed, UnparsableProgramBuildsNoTables) {
  for (bool memory : {false, true}) {
    ProgramParser p;
    Loaded r = memory ? LoadMemory(&p, "bad_garbage") : LoadFiles(&p, "bad_garbage");
    EXPECT_FALSE(r.ok);
    // The garbage fails while the program is being parsed, before there is anything to index.
    // Entries in these tables would mean that a later step ran on a program that was never read.
    EXPECT_TRUE(p._blocks_var_name2id.empty() && p._block_op_lists.empty());
    EXPECT_TRUE(p._input_tensors.empty() && p._weights.empty());
  }
}

TEST(ParserMalformed, BadSizesAndPaths) {
  const std::string model = ReadBytes(FixturePath("params_order"));
  const std::string failed_memory =
      Lines({"Failed to parse TarvelTarvel model from memory buffer.", kProgramMemory});
  // The sizes do not match the buffer on purpose, so they have to be refused before a byte is
  // read. INT_MAX is widened to 64 bits before 1 is added, because the sum 2147483648 does not fit
  // in an int. The null buffer comes with a positive size to reach the null check.
  struct MemoryCase {
    const void* buffer;
    int64_t size;
  } memory_cases[] = {{model.data(), -1},
                      {model.data(), int64_t{INT_MAX} + 1},
                      {model.data(), INT64_MIN},
                      {nullptr, 16}};
  for (const auto& c : memory_cases) {
    ProgramParser p;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(p.LoadFromMemory(c.buffer, c.size, nullptr, 0)) << c.size;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), failed_memory) << c.size;
  }

  const std::string missing = FixturePath("does_not_exist");
  const std::string directory = TARVEL2ONNX_PARSER_FIXTURES;
  // An empty params path asks for no parameters, so the first two rows can fail only on the model.
  // The third has a good model and gets as far as the parameter file, which is why its last line
  // is kParamsFile.
  struct FileCase {
    std::string model, params, lines;
  } file_cases[] = {
      {missing, "",
       Lines({"Failed to read model file: " + missing +
                  ", please make sure your model file or file path is valid.",
              kProgramFile})},
      {directory, "",
       Lines({"Failed to read model file: " + directory +
                  ", please make sure your model file or file path is valid.",
              kProgramFile})},
      {FixturePath("params_order"), missing,
       Lines({"Cannot open file " + missing + " to read.", kParamsFile})},
  };
  for (const auto& c : file_cases) {
    ProgramParser p;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(p.LoadFromFiles(c.model, c.params)) << c.model;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.lines) << c.model;
  }

  // The program is loaded first, so the refusal below comes from the null buffer and not from a
  // parser without parameter names.
  ProgramParser p;
  MustLoad(&p, "params_order");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(p.ReadParameterBuffer(nullptr, 20));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            Lines({"The parameter buffer is null.", kBufferFail}));

  // A parser with nothing loaded has no parameter names: any record is one too many.
  ProgramParser empty;
  const std::string params = ReadBytes(ParamsPath("params_order"));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(empty.ReadParameterBuffer(params.data(), params.size()));
  // Size 0 means no records and succeeds even with nothing loaded. It must also stay silent: the
  // log compared below has no line for it, nor for the two Index calls, which have to cope with a
  // program without blocks.
  EXPECT_TRUE(empty.ReadParameterBuffer(params.data(), 0));
  empty.IndexBlockVariables();
  empty.IndexBlockOperators();
  EXPECT_FALSE(empty.CollectFeedFetchTensors());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            Lines({ExtraRecords(0), kBufferFail, "The TarvelTarvel model holds no block."}));
}

TEST(ParserMalformed, SelectedRowsAnywhereFailsTheParameterRead) {
  // Built from the "queries" program: a non-persistable SELECTED_ROWS variable in block 2.
  ProgramParser p;
  // The variable is added after the load, so both reads have to notice a change made to the
  // program since then. Each is expected to log the one line about SELECTED_ROWS, without the
  // general failure line that follows a bad record.
  MustLoad(&p, "queries");
  auto* var = p._program->mutable_blocks(2)->add_vars();
  var->set_name("rows");
  var->mutable_type()->set_type(tarvel2onnx::framework::proto::VarType::SELECTED_ROWS);
  const std::string params = ReadBytes(ParamsPath("queries"));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(p.ReadParameterBuffer(params.data(), params.size()));
  EXPECT_FALSE(p.ReadParameterFile(ParamsPath("queries")));
  const std::string line = "VarType of SELECTED_ROWS is not supported by Tarvel2ONNX.";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), Lines({line, line}));
}

TEST(ParserMalformedDeathTest, FatalRecords) {
  // The parser is created inside the statement because a death test runs it in a child process.
  // FatalText anchors the pattern at both ends, so further output on standard error would fail the
  // match. The text here says "support" where the memory loader logs "supports".
  EXPECT_DEATH(
      {
        ProgramParser p;
        p.LoadFromFiles(FixturePath("bad_lod_level"), ParamsPath("bad_lod_level"));
      },
      FatalText("Tarvel2ONNX: Only support weight with lod_level = 0."));
  EXPECT_DEATH(
      {
        ProgramParser p;
        p.LoadFromFiles(FixturePath("bad_dtype_bf16"), ParamsPath("bad_dtype_bf16"));
      },
      FatalText("Unexpected data type: 22"));
  // The bytes are read outside the statement, which leaves only the load itself as a possible
  // cause of the exit. Unlike the lod_level case, this one is expected to be fatal from memory as
  // well as from files.
  const std::string model = ReadBytes(FixturePath("bad_dtype_bf16"));
  const std::string params = ReadBytes(ParamsPath("bad_dtype_bf16"));
  EXPECT_DEATH(
      {
        ProgramParser p;
        p.LoadFromMemory(model.data(), model.size(), params.data(), params.size());
      },
      FatalText("Unexpected data type: 22"));
}
