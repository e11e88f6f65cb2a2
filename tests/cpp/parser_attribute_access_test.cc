// Attribute getters of ProgramParser on the "attrs" fixture: one "scale" operator (block 0,
// op 1) that carries every attribute encoding the getters distinguish.

#include <gtest/gtest.h>

#include <functional>

#include "parser_test_util.h"

using namespace parser_test;
using tarvel2onnx::ProgramParser;

namespace {

// googletest creates a new fixture object for each test, so every test loads its own parser and
// none sees changes made by another. The helpers hand the getters a prefilled output and return
// it, which shows whether a getter wrote to it.
class ParserAttributes : public testing::Test {
 protected:
  void SetUp() override { MustLoad(&parser, "attrs"); }
  const tarvel2onnx::framework::proto::OpDesc& op() const { return parser.GetOperator(0, 1); }
  template <typename T>
  T Get(const std::string& name, T init = T()) const {
    // A getter that leaves its output alone returns init unchanged. Tests therefore pass an init
    // that differs from what a wrong read would produce.
    T value = init;
    parser.GetAttrValue(op(), name, &value);
    return value;
  }
  template <typename T>
  std::vector<T> Scalars(const std::string& name) const {
    // The starting 42 makes two mistakes visible: a getter that appends to the list, and one that
    // returns without clearing it.
    std::vector<T> value{T(42)};
    parser.GetScalarListValue(op(), name, &value);
    return value;
  }
  ProgramParser parser;
};

}  // namespace

TEST_F(ParserAttributes, ScalarValues) {
  EXPECT_EQ(Get<float>("f"), 1.5f);
  EXPECT_EQ(Get<std::string>("s"), "hello");
  EXPECT_EQ(Get<bool>("b"), true);
  EXPECT_EQ(Get<int64_t>("i3l5"), 3);  // i wins over l
  // 2^40 does not fit in 32 bits, so this fails if the value passes through an int on the way.
  EXPECT_EQ(Get<int64_t>("lbig"), int64_t{1} << 40);
  EXPECT_EQ(Get<int64_t>("ineg"), -2);
  EXPECT_EQ(Get<int64_t>("dupname"), 1);  // only the first attribute of a name is read
}

TEST_F(ParserAttributes, ListValues) {
  struct IntCase {
    const char* name;
    std::vector<int64_t> expected;
  } int_cases[] = {{"ints12_longs7", {1, 2}}, {"longs7", {7}}, {"empty_ints", {}}, {"varlist", {}}};
  // The list starts as {99}, so an expected empty result proves that the getter cleared it and did
  // not merely skip it. In the first case the ints win over the longs, as i wins over l for single
  // values.
  for (const auto& c : int_cases) {
    EXPECT_EQ(Get<std::vector<int64_t>>(c.name, {99}), c.expected) << c.name;
  }
  EXPECT_EQ(Get<std::vector<float>>("floats", {9.f}), (std::vector<float>{0.5f, -1.25f}));
  EXPECT_EQ(Get<std::vector<double>>("f64s", {9.0}), (std::vector<double>{0.1, 2.5}));
  // An attribute that holds a list of variables has no constant numbers to give, so the getters
  // empty the output and do not abort.
  EXPECT_EQ(Get<std::vector<float>>("varlist", {9.f}), std::vector<float>{});
  EXPECT_EQ(Get<std::vector<double>>("varlist", {9.0}), std::vector<double>{});
}

TEST_F(ParserAttributes, VariableValuedLeavesOutputsAlone) {
  // Each init here is a value the caller would notice losing. Callers can thus set a default first
  // and keep it when the attribute is given by a variable.
  EXPECT_EQ(Get<float>("varf", 7.0f), 7.0f);  // the attribute also holds f = 9: not read
  EXPECT_EQ(Get<std::string>("varf", "keep"), "keep");
  EXPECT_EQ(Get<bool>("varf", true), true);
  EXPECT_EQ(Get<int64_t>("varf", -5), -5);
  // Lists differ from single values: the output is cleared, so the initial 42 does not survive.
  EXPECT_TRUE(Scalars<float>("vars2").empty());
  EXPECT_TRUE(parser.AttrIsVariable(0, 1, "varf"));
  EXPECT_TRUE(parser.AttrIsVariable(0, 1, "vars2"));
  EXPECT_TRUE(parser.AttrIsVariable(0, 1, "var1"));
  EXPECT_FALSE(parser.AttrIsVariable(0, 1, "plain"));
  // Asking about an attribute that does not exist is answered with false, whereas the value
  // getters abort on one.
  EXPECT_FALSE(parser.AttrIsVariable(0, 1, "absent"));
  // "noval" is present but carries no value. Existence and having a value are separate questions,
  // and the death test below expects a different message for each.
  EXPECT_TRUE(parser.AttrExists(op(), "noval"));
  EXPECT_FALSE(parser.AttrExists(op(), "absent"));
}

TEST_F(ParserAttributes, ScalarLists) {
  EXPECT_EQ(Scalars<float>("scal_r"), std::vector<float>{0.5f});
  // The same stored value can be read as float or double. Reading it as an integer is fatal, as
  // the death test shows, so there is no silent conversion between the real and integer kinds.
  EXPECT_EQ(Scalars<double>("scal_r"), std::vector<double>{0.5});
  EXPECT_EQ(Scalars<int64_t>("scal_i"), (std::vector<int64_t>{3, -4}));
  EXPECT_TRUE(Scalars<int64_t>("scal_empty").empty());
}

TEST_F(ParserAttributes, AttributeVariables) {
  struct Case {
    const char* name;
    std::vector<std::string> expected;
  } cases[] = {{"var1", {"y"}}, {"vars2", {"y", "x"}}, {"both", {"x"}}};
  // Comparing the names as a vector also fixes their order: "vars2" has to give y before x.
  for (const auto& c : cases) {
    auto metas = parser.GetAttrVarTensors(0, 1, c.name);
    std::vector<std::string> names;
    for (const auto& m : metas) names.push_back(m.tensor_name);
    EXPECT_EQ(names, c.expected) << c.name;
  }
  // Taking element 0 relies on "var1" naming exactly one variable, which the loop above has
  // checked.
  auto y = parser.GetAttrVarTensors(0, 1, "var1")[0];
  EXPECT_EQ(y.dims, std::vector<int64_t>{3});
  EXPECT_EQ(y.data_type, 3);
}

using ParserAttributesDeathTest = ParserAttributes;

// The alias runs the same fixture under a second suite name. googletest runs suites whose names
// end in DeathTest before the others, because starting a child process goes badly once threads are
// running.
TEST_F(ParserAttributesDeathTest, FatalMessages) {
  struct Case {
    // The call is stored and not made while the table is built. EXPECT_DEATH then runs it in a
    // child process, so the abort ends that child and the loop can go on to the next case.
    std::function<void()> call;
    std::string message;
  };
  const std::string missing = "Cannot found attribute axis in op: scale";
  // The cases go from an absent attribute, to one present without a value, to a scalar list of the
  // wrong kind, and then to the variable lookup, which has its own messages for an absent
  // attribute, for one that is not a variable and for an operator index past the end.
  const Case cases[] = {
      {[&] { Get<float>("axis"); }, missing},
      {[&] { Get<std::string>("axis"); }, missing},
      {[&] { Get<bool>("axis"); }, missing},
      {[&] { Get<int64_t>("axis"); }, missing},
      {[&] { Get<std::vector<float>>("axis"); }, missing},
      {[&] { Get<std::vector<double>>("axis"); }, missing},
      {[&] { Get<std::vector<int64_t>>("axis"); }, missing},
      {[&] { Scalars<float>("axis"); }, missing},
      {[&] { Scalars<double>("axis"); }, missing},
      {[&] { Scalars<int64_t>("axis"); }, missing},
      {[&] { Get<float>("noval"); }, "Cannot find float data from attr: noval in op: scale"},
      {[&] { Get<std::string>("noval"); }, "Cannot find string data from attr: noval in op: scale"},
      {[&] { Get<bool>("noval"); }, "Cannot find bool data from attr: noval in op: scale"},
      {[&] { Get<int64_t>("noval"); }, "Cannot find int32/int64 data from attr: noval in op:scale"},
      {[&] { Scalars<int64_t>("scal_r"); }, "Scalar type does not match with i"},
      {[&] { Scalars<float>("scal_i"); }, "Scalar type does not match with r"},
      {[&] { Scalars<double>("scal_i"); }, "Scalar type does not match with r"},
      {[&] { parser.GetAttrVarTensors(0, 1, "axis"); },
       "Cannot find AttrVar: axis in operator: scale"},
      {[&] { parser.GetAttrVarTensors(0, 1, "plain"); },
       "Required AttrVar: plain type is Variable in operator: scale"},
      {[&] { parser.GetAttrVarTensors(0, 9, "plain"); },
       "op_idx is greater than number of operators."},
  };
  for (const auto& c : cases) EXPECT_DEATH(c.call(), FatalText(c.message)) << c.message;
}
