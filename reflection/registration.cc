/*
 * Keeps the descriptions of records and field types in two process-wide registries indexed by type
 * id. Registering grows a registry up to the id and fills the entry in place, while lookups only
 * index, so registration must come first. A field is created, may then be modified, and is finally
 * indexed by name and alias.
 */
#include "reflection/registration.h"

#include <cassert>

namespace reflection {

std::deque<StructInfo>& StructInfo::types() {
  // Never destroyed: descriptions must stay readable during process exit.
  static auto* const registry = new std::deque<StructInfo>();
  return *registry;
}

std::deque<TypeInfo>& TypeInfo::types() {
  static auto* const registry = new std::deque<TypeInfo>();
  return *registry;
}

const StructInfo& getStructInfo(typeid_t<StructInfo> id) {
  assert(id.value < StructInfo::types().size());
  return StructInfo::types()[id.value];
}

const TypeInfo& getTypeInfo(typeid_t<TypeInfo> id) {
  assert(id.value < TypeInfo::types().size());
  return TypeInfo::types()[id.value];
}

namespace detail {

StructInfo& _ensureStructInfoExists(typeid_t<StructInfo> id) {
  std::deque<StructInfo>& registry = StructInfo::types();
  // Ids may arrive out of order: id 5 on a registry of two entries grows it to six, with default
  // entries in the gap. Growing a deque at its end keeps references to existing entries valid, so
  // a StructInfo reference survives later registrations.
  if (registry.size() <= id.value) registry.resize(id.value + 1u);
  return registry[id.value];
}

void _registerStruct(typeid_t<StructInfo> id, StructConstruct construct, StructDestruct destruct,
                     StructDeserialize deserialize) {
  // The fields and name index are left alone, so registering a record again keeps its fields.
  StructInfo& info = _ensureStructInfoExists(id);
  info.construct = construct;
  info.destruct = destruct;
  info.deserialize = deserialize;
}

void _registerTypeInfo(typeid_t<TypeInfo> id, decltype(TypeInfo::toJson) toJson,
                       decltype(TypeInfo::fromJson) fromJson, decltype(TypeInfo::toString) toString,
                       decltype(TypeInfo::construct) construct,
                       decltype(TypeInfo::destruct) destruct, decltype(TypeInfo::copy) copy,
                       decltype(TypeInfo::move) move, std::uint32_t size, std::uint32_t alignment,
                       TypeInfoVariant variant) {
  std::deque<TypeInfo>& registry = TypeInfo::types();
  if (registry.size() <= id.value) registry.resize(id.value + 1u);
  TypeInfo& info = registry[id.value];
  info.toJson = toJson;
  info.fromJson = fromJson;
  info.toString = toString;
  info.construct = construct;
  info.destruct = destruct;
  info.copy = copy;
  info.move = move;
  info.variant = variant;
  info.size = size;
  info.alignment = alignment;
}

FieldInfo& _createFieldInfo(StructInfo& info, std::string_view name, typeid_t<TypeInfo> type,
                            typeid_t<TypeInfo> storageType, std::uint32_t offset) {
  FieldInfo& field = info.fields.emplace_back();
  field.name = std::string(name);
  field.type = type;
  field.storageType = storageType;
  field.offset = offset;
  return field;
}

void _registerFieldInfo(FieldInfo& field, StructInfo& info) {
  // The index below is taken from the list's size, so the field must be the last one.
  assert(!info.fields.empty() && &field == &info.fields.back());
  const std::size_t index = info.fields.size() - 1;
  std::vector<StructInfo::FieldEntry>& named = info.fieldsByName[field.name];
  // Primary entries go in front, so a field's own name ranks before another field's alias
  // whichever registers first.
  named.insert(named.begin(), StructInfo::FieldEntry{index, 0});
  if (!field.alias.empty()) {
    info.fieldsByName[field.alias].push_back(StructInfo::FieldEntry{index, 1});
  }
}

}  // namespace detail
}  // namespace reflection
