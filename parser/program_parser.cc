#include "parser/program_parser.h"

#include "parser/logger.h"

namespace tarvel2onnx {

namespace {
[[noreturn]] void NotYet(const char* what) { Fatal(std::string(what) + " is not implemented yet."); }
}  // namespace

ProgramParser::ProgramParser() = default;
ProgramParser::~ProgramParser() = default;

template <typename T>
void Weight::get(std::vector<T>*) const { NotYet("Weight::get"); }
template void Weight::get<float>(std::vector<float>*) const;
template void Weight::get<int64_t>(std::vector<int64_t>*) const;

int32_t GetDtypeByteSize(int32_t) { NotYet("GetDtypeByteSize"); }

bool ProgramParser::LoadFromFiles(const std::string&, const std::string&) { NotYet("LoadFromFiles"); }
bool ProgramParser::LoadFromMemory(const void*, int64_t, const void*, int64_t) { NotYet("LoadFromMemory"); }
bool ProgramParser::ReadProgramFile(const std::string&) { NotYet("ReadProgramFile"); }
bool ProgramParser::CollectFeedFetchTensors() { NotYet("CollectFeedFetchTensors"); }
void ProgramParser::IndexBlockVariables() { NotYet("IndexBlockVariables"); }
void ProgramParser::IndexBlockOperators() { NotYet("IndexBlockOperators"); }
bool ProgramParser::CollectParameterNames(std::vector<std::string>*) const { NotYet("CollectParameterNames"); }
bool ProgramParser::ReadParameterFile(const std::string&) { NotYet("ReadParameterFile"); }
bool ProgramParser::ReadParameterBuffer(const void*, int64_t) { NotYet("ReadParameterBuffer"); }
int32_t ProgramParser::BlockCount() const { NotYet("BlockCount"); }
int32_t ProgramParser::OpCount(int32_t) const { NotYet("OpCount"); }
const framework::proto::OpDesc& ProgramParser::GetOperator(int32_t, int32_t) const { NotYet("GetOperator"); }
std::vector<TensorMeta> ProgramParser::GetOpInputs(int32_t, int32_t, const std::string&) const { NotYet("GetOpInputs"); }
std::vector<TensorMeta> ProgramParser::GetOpOutputs(int32_t, int32_t, const std::string&) const { NotYet("GetOpOutputs"); }
TensorMeta ProgramParser::FindTensorMeta(const std::string&, const framework::proto::BlockDesc&) const { NotYet("FindTensorMeta"); }
bool ProgramParser::InputExists(int32_t, int32_t, const std::string&) const { NotYet("InputExists"); }
bool ProgramParser::OutputExists(int32_t, int32_t, const std::string&) const { NotYet("OutputExists"); }
bool ProgramParser::AttrExists(const framework::proto::OpDesc&, const std::string&) const { NotYet("AttrExists"); }
bool ProgramParser::AttrIsVariable(int32_t, int32_t, const std::string&) const { NotYet("AttrIsVariable"); }
void ProgramParser::GetAttrValue(const framework::proto::OpDesc&, const std::string&, float*) const { NotYet("GetAttrValue"); }
void ProgramParser::GetAttrValue(const framework::proto::OpDesc&, const std::string&, std::string*) const { NotYet("GetAttrValue"); }
void ProgramParser::GetAttrValue(const framework::proto::OpDesc&, const std::string&, bool*) const { NotYet("GetAttrValue"); }
void ProgramParser::GetAttrValue(const framework::proto::OpDesc&, const std::string&, int64_t*) const { NotYet("GetAttrValue"); }
void ProgramParser::GetAttrValue(const framework::proto::OpDesc&, const std::string&, std::vector<float>*) const { NotYet("GetAttrValue"); }
void ProgramParser::GetAttrValue(const framework::proto::OpDesc&, const std::string&, std::vector<double>*) const { NotYet("GetAttrValue"); }
void ProgramParser::GetAttrValue(const framework::proto::OpDesc&, const std::string&, std::vector<int64_t>*) const { NotYet("GetAttrValue"); }
void ProgramParser::GetScalarListValue(const framework::proto::OpDesc&, const std::string&, std::vector<float>*) const { NotYet("GetScalarListValue"); }
void ProgramParser::GetScalarListValue(const framework::proto::OpDesc&, const std::string&, std::vector<double>*) const { NotYet("GetScalarListValue"); }
void ProgramParser::GetScalarListValue(const framework::proto::OpDesc&, const std::string&, std::vector<int64_t>*) const { NotYet("GetScalarListValue"); }
std::vector<TensorMeta> ProgramParser::GetAttrVarTensors(int32_t, int32_t, const std::string&) const { NotYet("GetAttrVarTensors"); }
bool ProgramParser::IsConstantTensor(const int64_t&, const std::string&) const { NotYet("IsConstantTensor"); }
template <typename T>
bool ProgramParser::TryGetTensorValue(const int64_t&, const std::string&, std::vector<T>*) const { NotYet("TryGetTensorValue"); }
template bool ProgramParser::TryGetTensorValue<float>(const int64_t&, const std::string&, std::vector<float>*) const;
template bool ProgramParser::TryGetTensorValue<int64_t>(const int64_t&, const std::string&, std::vector<int64_t>*) const;
bool ProgramParser::CheckBlocks() const { NotYet("CheckBlocks"); }
const framework::proto::OpDesc::Attr* ProgramParser::FindAttr(const framework::proto::OpDesc&, const std::string&) const { NotYet("FindAttr"); }
const framework::proto::OpDesc::Attr& ProgramParser::GetAttr(const framework::proto::OpDesc&, const std::string&) const { NotYet("GetAttr"); }
void ProgramParser::CheckIndices(int32_t, int32_t) const { NotYet("CheckIndices"); }

}  // namespace tarvel2onnx
