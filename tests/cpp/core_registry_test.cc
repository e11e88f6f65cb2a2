// MapperRegistry, generators, the start-up registration macro and the unique-name counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/mapper.h"
#include "core_test_util.h"

using namespace tarvel2onnx;
using coretest::FatalLine;

// Holds the generator that the cleanup takes out of the registry, so a leak checker still finds a
// pointer to it. It stands outside the unnamed namespace: nothing reads it, and with internal
// linkage the compiler could drop the store.
Generator* core_test_removed_probe = nullptr;

namespace {

// Inherits the constructors of Mapper, so it can be built from the same arguments as a real
// mapper; the empty Opset7 adds no nodes.
class ProbeMapper : public Mapper {
 public:
  using Mapper::Mapper;
  void Opset7() override {}
};

// Registers "core_probe_op" once (the macro expanded in a function, so that the name is only
// known to the processes that call this) and returns the registry.
MapperRegistry* RegisterProbe() {
  REGISTER_MAPPER(core_probe_op, ProbeMapper)
  return MapperRegistry::Instance();
}

// Removes the probe again so that no other check sees it (its generator stays reachable, as
// every generator does).
struct ProbeCleanup {
  ~ProbeCleanup() {
    auto& generators = MapperRegistry::Instance()->_generators;
    auto it = generators.find("core_probe_op");
    // The probe is absent if the test stopped before registering it; there is nothing to undo
    // then.
    if (it == generators.end()) return;
    // The pointer has to be saved before the erase, which destroys the map entry that holds it.
    core_test_removed_probe = it->second;
    generators.erase(it);
  }
};

const std::vector<std::string> kFrameworkOperators = {
#include "registered_ops.inc"
};

}  // namespace

TEST(MapperRegistry, InstanceIsOneProcessWideRegistry) {
  EXPECT_NE(MapperRegistry::Instance(), nullptr);
  EXPECT_EQ(MapperRegistry::Instance(), MapperRegistry::Instance());
}

TEST(MapperRegistry, RegistrationMacroMakesTheNamedMapper) {
  // Declared before the registration so that its destructor also runs when an ASSERT below returns
  // early. Otherwise the probe would stay registered and break the check of the complete operator
  // list.
  ProbeCleanup cleanup;
  MapperRegistry* registry = RegisterProbe();
  ASSERT_TRUE(registry->Contains("core_probe_op"));
  const auto names = registry->OpNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "core_probe_op"), names.end());

  auto parser = coretest::ParserWithOps({{"core_probe_op", "y"}, {"core_probe_op", "z"}});
  OnnxHelper helper;
  // Block 0 and op 1 differ on purpose: swapped indices would show in the checks below.
  Mapper* mapper = registry->NewMapper("core_probe_op", parser.get(), &helper, 0, 1);
  ASSERT_NE(dynamic_cast<ProbeMapper*>(mapper), nullptr);
  EXPECT_EQ(mapper->_class_name, "ProbeMapper");
  EXPECT_EQ(mapper->_program_parser, parser.get());
  EXPECT_EQ(mapper->_onnx_helper, &helper);
  EXPECT_EQ(mapper->_block_index, 0);
  EXPECT_EQ(mapper->_op_index, 1);
  // NewMapper hands over a raw pointer, and the caller has to delete it.
  delete mapper;
}

// Lookup takes the exact name, so neither the empty string nor the ONNX spelling "Relu" may match
// anything.
TEST(MapperRegistry, ContainsOnlyRegisteredNames) {
  MapperRegistry* registry = MapperRegistry::Instance();
  for (const char* name :
       {"feed", "fetch", "while", "conditional_block", "select_input", "", "Relu"}) {
    EXPECT_FALSE(registry->Contains(name)) << name;
  }
}

// The probe is registered inside the death statement, hence in the child process. The parent's
// registry stays unchanged and needs no cleanup here.
TEST(MapperRegistryDeathTest, DuplicateAndUnknownNamesAreFatal) {
  EXPECT_DEATH(
      {
        RegisterProbe();
        class Again : public Generator {
          Mapper* Instantiate(const ProgramParser*, OnnxHelper*, int32_t, int32_t) override {
            return nullptr;
          }
        };
        MapperRegistry::Instance()->Register("core_probe_op", new Again());
      },
      FatalLine("core_probe_op has been registered before."));
  // Null pointers will do for the parser and the helper, because the failed lookup ends the
  // process before a mapper is built from them.
  EXPECT_DEATH(MapperRegistry::Instance()->NewMapper("no_such_op", nullptr, nullptr, 0, 0),
               FatalLine("no_such_op cannot be found in registered mappers."));
}

TEST(MapperRegistry, UniqueNameCountsPerPrefixFromZero) {
  MapperRegistry* registry = MapperRegistry::Instance();
  // The counters belong to the process-wide registry, so tests that ran earlier in the same
  // process may have advanced them.
  registry->ResetNameCounters();
  const std::pair<const char*, const char*> draws[] = {
      {"Reshape", "Reshape.0"},
      {"Reshape", "Reshape.1"},
      {"helper.reshape", "helper.reshape.0"},
      {"Reshape", "Reshape.2"},
      {"", ".0"},
      {"", ".1"},
      {"Reshape.", "Reshape..0"},  // whole-string prefixes: "Reshape." counts on its own
      {"reshape", "reshape.0"},
      {"helper.reshape", "helper.reshape.1"},
  };
  for (const auto& [prefix, expected] : draws) EXPECT_EQ(registry->UniqueName(prefix), expected);
  registry->ResetNameCounters();
  // A reset empties the map instead of setting known prefixes to zero; a prefix starts at 0 again
  // when it is next drawn.
  EXPECT_TRUE(registry->_name_counters.empty());
  EXPECT_EQ(registry->UniqueName("Reshape"), "Reshape.0");
  EXPECT_EQ(registry->UniqueName("helper.reshape"), "helper.reshape.0");
}

// Compares both directions, so an unknown registration and a missing one are both reported.
TEST(MapperRegistry, RegisteredNamesAreFrameworkOperators) {
  ASSERT_EQ(kFrameworkOperators.size(), 191u);
  ASSERT_TRUE(std::is_sorted(kFrameworkOperators.begin(), kFrameworkOperators.end()));
  const std::set<std::string> known(kFrameworkOperators.begin(), kFrameworkOperators.end());
  // The set drops duplicates, so an unchanged size of 191 proves that the names in the list are
  // distinct.
  ASSERT_EQ(known.size(), 191u);

  const std::vector<std::string> registered = MapperRegistry::Instance()->OpNames();
  EXPECT_TRUE(std::is_sorted(registered.begin(), registered.end()));
  for (const auto& name : registered) {
    EXPECT_EQ(known.count(name), 1u)
        << "registered operator \"" << name << "\" is not a framework operator of the converter";
  }
  std::string missing;
  int missing_count = 0;
  const std::set<std::string> have(registered.begin(), registered.end());
  for (const auto& name : kFrameworkOperators) {
    if (have.count(name) == 0) {
      // Collects the missing names into one message, with the separator added from the second name
      // on.
      missing += (missing.empty() ? "" : ", ") + name;
      ++missing_count;
    }
  }
  EXPECT_EQ(missing_count, 0) << "registered operators missing: " << missing;
  EXPECT_EQ(registered.size(), 191u);
}
