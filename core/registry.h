#pragma once
// Operator registry: framework operator name -> Generator (the factory of its mapper), plus the
// process-wide per-prefix counters from which every generated ONNX name is drawn.
//
// Registration happens at library load through REGISTER_MAPPER (see core/mapper.h for an
// example); the registry is created on first use and never released.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tarvel2onnx {

class Mapper;
class OnnxHelper;
class ProgramParser;

// One factory per registered framework operator name. Generators live for the whole process
// and are never deleted (hence no virtual destructor).
class Generator {
 public:
  // Creates a new mapper for operator op_idx of block block_idx and sets its _class_name.
  // The caller owns (and deletes) the mapper.
  virtual Mapper* Instantiate(const ProgramParser* parser, OnnxHelper* helper, int32_t block_idx,
                              int32_t op_idx) = 0;

 protected:
  ~Generator() = default;
};

class MapperRegistry {
 public:
  // The process-wide registry, created empty on the first call.
  static MapperRegistry* Instance();

  // Fatal "<op_name> has been registered before." for a second registration of a name.
  void Register(const std::string& op_name, Generator* generator);
  // Fatal "<op_type> cannot be found in registered mappers." for an unknown type.
  Mapper* NewMapper(const std::string& op_type, const ProgramParser* parser, OnnxHelper* helper,
                    int32_t block_idx, int32_t op_idx) const;
  bool Contains(const std::string& op_type) const;

  // prefix + "." + counter, counting from 0 for every prefix on its own: "Reshape.0",
  // "Reshape.1", "helper.reshape.0", ...
  std::string UniqueName(const std::string& prefix);
  // Forgets every counter (each conversion starts numbering from 0 again).
  void ResetNameCounters();
  // Every registered name in ascending byte order.
  std::vector<std::string> OpNames() const;

  std::map<std::string, Generator*> _generators;
  std::map<std::string, int64_t> _name_counters;

 private:
  MapperRegistry() = default;
  static MapperRegistry* _instance;
};

}  // namespace tarvel2onnx

// Start-up registration of one framework operator name with the mapper class that converts it.
// Use at namespace scope in the mapper's .cc file, after the class definition:
//
//   REGISTER_MAPPER(relu, ActivationMapper)
//
// defines the generator class reluGenerator, whose Instantiate news an ActivationMapper with the
// four arguments (parser, helper, block index, op index) and names it "ActivationMapper".
#define REGISTER_MAPPER(op_name, class_name)                                                      \
  class op_name##Generator final : public ::tarvel2onnx::Generator {                              \
   public:                                                                                        \
    op_name##Generator() { ::tarvel2onnx::MapperRegistry::Instance()->Register(#op_name, this); } \
    ::tarvel2onnx::Mapper* Instantiate(const ::tarvel2onnx::ProgramParser* parser,                \
                                       ::tarvel2onnx::OnnxHelper* helper, int32_t block_idx,      \
                                       int32_t op_idx) override {                                 \
      ::tarvel2onnx::Mapper* mapper = new class_name(parser, helper, block_idx, op_idx);          \
      mapper->_class_name = #class_name;                                                          \
      return mapper;                                                                              \
    }                                                                                             \
  };                                                                                              \
  [[maybe_unused]] static op_name##Generator* op_name##_generator_instance =                      \
      new op_name##Generator();
