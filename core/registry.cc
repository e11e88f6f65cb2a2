/*
 * Keeps one process-wide table of mapper generators by operator name, together with the counters
 * behind generated names. Generators have to be registered before a mapper of that operator is
 * requested.
 */
#include "core/registry.h"

#include "core/mapper.h"
#include "common/logger.h"

namespace tarvel2onnx {

MapperRegistry* MapperRegistry::_instance = nullptr;

MapperRegistry* MapperRegistry::Instance() {
  // Created on first use; the pointer starts as a constant null, so calls during static
  // initialisation work too.
  if (_instance == nullptr) _instance = new MapperRegistry();
  return _instance;
}

void MapperRegistry::Register(const std::string& op_name, Generator* generator) {
  if (_generators.count(op_name) != 0) Fatal(op_name + " has been registered before.");
  // Only the pointer is stored, so the generator must outlive its use in NewMapper.
  _generators[op_name] = generator;
}

Mapper* MapperRegistry::NewMapper(const std::string& op_type, const ProgramParser* parser,
                                  OnnxHelper* helper, int32_t block_idx, int32_t op_idx) const {
  auto it = _generators.find(op_type);
  if (it == _generators.end()) Fatal(op_type + " cannot be found in registered mappers.");
  return it->second->Instantiate(parser, helper, block_idx, op_idx);
}

bool MapperRegistry::Contains(const std::string& op_type) const {
  return _generators.count(op_type) != 0;
}

std::string MapperRegistry::UniqueName(const std::string& prefix) {
  const std::string key = prefix + ".";
  auto it = _name_counters.find(key);
  if (it == _name_counters.end()) {
    // A new prefix starts at 0: "Cast" gives "Cast.0", then "Cast.1".
    it = _name_counters.emplace(key, 0).first;
  } else {
    ++it->second;
  }
  return key + std::to_string(it->second);
}

// Numbering restarts at 0, so names handed out earlier can come up again; generators stay
// registered.
void MapperRegistry::ResetNameCounters() { _name_counters.clear(); }

std::vector<std::string> MapperRegistry::OpNames() const {
  std::vector<std::string> names;
  names.reserve(_generators.size());
  for (const auto& entry : _generators) names.push_back(entry.first);
  return names;
}

}  // namespace tarvel2onnx
