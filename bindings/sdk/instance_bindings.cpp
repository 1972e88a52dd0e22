// InstanceAsset with EInstanceType and EPrimitiveType. The type-specific fields share one union: the
// primitive and dynamic-mesh fields are type-checked accessors, while mesh_uri and subscene_uri read and
// write the same 64-bit uri whatever the type. Changing `type` only relabels the union's bytes.
#include "bindings/common/binding_conventions.h"
#include "bindings/sdk/sdk_bindings.h"
#include "core/scene_json.h"

namespace qor::sdk {
namespace {

// RuntimeError message used when primitive_type is accessed on an instance whose type is not
// Primitive.
constexpr const char* kNotPrimitive = "InstanceAsset is not of type EInstanceType::Primitive";
// Shared by the three dynamicMesh_* accessors when the type is not DynamicMesh.
constexpr const char* kNotDynamicMesh = "InstanceAsset is not of type EInstanceType::DynamicMesh";

// Appends the data section for the uri-based types. A uri of 0 prints as "Invalid"; any other id
// is resolved to its text through the string cache. For example, a Mesh with uri 0 appends ",
// data=MeshData(uri=Invalid)".
void write_uri(ReprWriter& out, const char* data, StringId uri) {
  out << ", data=" << data << "(uri=";
  if (uri == 0) {
    out << "Invalid)";
    return;
  }
  out << "StringCache(";
  out.text(uri) << "))";
}

// Builds the repr in three parts: the common transform fields first, then the union member
// selected by type, then the flags. For each type, the only union member read is the one that type
// labels.
void write_instance(ReprWriter& out, const InstanceAsset& r) {
  out << "InstanceAsset = {uuid=" << r.uuid << ",  position=float3(" << r.position << "), rotation=quaternion("
      << r.rotation << "), scale=float3(" << r.scale << "), type=" << instance_type_to_string(r.type);
  // The switch makes sure a Primitive is never printed as a DynamicMesh, and so on for the other
  // types.
  switch (r.type) {
    case EInstanceType::Primitive:
      out << ", data=PrimitiveData(type=" << primitive_type_to_string(r.data.primitive.type) << ")";
      break;
    case EInstanceType::DynamicMesh:
      out << ", data=DynamicMeshData(numVertices=" << r.data.dynamicMesh.numVertices
          << ", numTriangles=" << r.data.dynamicMesh.numTriangles << ")";
      break;
    case EInstanceType::Mesh: write_uri(out, "MeshData", r.data.mesh.uri); break;
    case EInstanceType::SubScene: write_uri(out, "SubSceneData", r.data.subScene.uri); break;
    // Any type value outside the four listed cases prints no data section at all.
    default: break;
  }
  // The material override is printed as a fixed placeholder rather than expanded.
  out << ", matOverride=MaterialAsset(...), enabled=" << r.enabled << ", smooth=" << r.smooth
      << ", convertAxis=" << r.convertAxis << "}";
}

}  // namespace

// The enums are registered before InstanceAsset, whose type and primitive_type properties use
// them.
void register_instance_bindings(nb::module_& m) {
  def_enum<EInstanceType>(
      m, "EInstanceType", "Kind of instance, which selects the active type-specific fields on InstanceAsset.",
      {{"Primitive", EInstanceType::Primitive, "Built-in analytic primitive (sphere, box, ...)."},
       {"DynamicMesh", EInstanceType::DynamicMesh, "Mesh whose vertex/index buffers are streamed in at runtime."},
       {"Mesh", EInstanceType::Mesh, "Mesh loaded from a file referenced by 'mesh_uri'."},
       {"SubScene", EInstanceType::SubScene, "Reference to another scene file via 'subscene_uri'."}},
      ExportMembers::Yes);
  // Not exported, so Box, Sphere and the other shapes stay reachable only through EPrimitiveType.
  // This matters because EAreaShape reuses the name Sphere.
  def_enum<EPrimitiveType>(m, "EPrimitiveType", "Built-in analytic primitive type.",
                           {{"Plane", EPrimitiveType::Plane, "Unit plane primitive."},
                            {"Sphere", EPrimitiveType::Sphere, "Unit sphere primitive."},
                            {"Cylinder", EPrimitiveType::Cylinder, "Unit cylinder primitive."},
                            {"Capsule", EPrimitiveType::Capsule, "Unit capsule primitive."},
                            {"Box", EPrimitiveType::Box, "Unit box primitive."}},
                           ExportMembers::No);

  using I = InstanceAsset;
  // Returns a reference into the union. def_checked compares type against Primitive before this
  // reference is used.
  const auto primitive = [](I& r) -> EPrimitiveType& { return r.data.primitive.type; };
  // Shared helper for the three dynamic-mesh accessors below. Each one narrows it to a single
  // field.
  const auto dynamic = [](I& r) -> DynamicMeshData& { return r.data.dynamicMesh; };
// Appends the RuntimeError sentence by string-literal concatenation, so its argument must be a
// literal.
#define QOR_TYPE_CHECKED(text) text " Raises RuntimeError if the object's 'type' does not match this property."
  nb::class_<I> cls(m, "InstanceAsset",
                    "An instance placed in the scene. The active fields depend on 'type'; type-specific accessors "
                    "raise RuntimeError when used on the wrong type.");
  def_default_init(cls, "Construct a default-initialized instance asset.");
  def_value(cls, "uuid", &I::uuid, "Unique identifier of the instance.");
  def_text(cls, "name", &I::name, "Human-readable name of the instance.");
  def_value(cls, "position", &I::position, "World-space position of the instance.");
  def_value(cls, "rotation", &I::rotation, "World-space rotation of the instance.");
  def_value(cls, "scale", &I::scale, "World-space scale of the instance.");
  // Assigning type does not clear or convert the union. For example, switching a Primitive to
  // DynamicMesh makes the old primitive bytes readable as vertex and triangle counts.
  def_value(cls, "type", &I::type, "Kind of instance; selects which type-specific fields are valid.");
  def_checked(cls, "primitive_type", &I::type, EInstanceType::Primitive, primitive, kNotPrimitive,
              QOR_TYPE_CHECKED("Shape of the 3D primitive."));
  // Unlike the checked accessors, this one has no type guard. def_text maps the StringId to and
  // from its cached text.
  def_text(cls, "mesh_uri", [](I& r) -> StringId& { return r.data.mesh.uri; },
           "Path to the mesh file. Valid only when type == EInstanceType.Mesh.");
  def_text(cls, "subscene_uri", [](I& r) -> StringId& { return r.data.subScene.uri; },
           "Path to the referenced scene file. Valid only when type == EInstanceType.SubScene.");
  // Each dynamic-mesh accessor passes DynamicMesh as the required tag and the same kNotDynamicMesh
  // message.
  def_checked(cls, "dynamicMesh_numVertices", &I::type, EInstanceType::DynamicMesh,
              [dynamic](I& r) -> uint32_t& { return dynamic(r).numVertices; }, kNotDynamicMesh,
              QOR_TYPE_CHECKED("Number of vertices in the dynamic mesh buffer."));
  def_checked(cls, "dynamicMesh_numTriangles", &I::type, EInstanceType::DynamicMesh,
              [dynamic](I& r) -> uint32_t& { return dynamic(r).numTriangles; }, kNotDynamicMesh,
              QOR_TYPE_CHECKED("Number of triangles in the dynamic mesh buffer."));
  def_checked(cls, "dynamicMesh_dynamicConnectivity", &I::type, EInstanceType::DynamicMesh,
              [dynamic](I& r) -> bool& { return dynamic(r).dynamicConnectivity; }, kNotDynamicMesh,
              QOR_TYPE_CHECKED(
                  "If True, the dynamic mesh connectivity (triangle indices) can change at runtime, it's used for "
                  "surfaces that are remeshed every frame. if False, it is fixed and only vertex data can change."));
  // The override is a full MaterialAsset. Its properties bits, set through the flag methods,
  // decide which of its fields take effect.
  def_value(cls, "matOverride", &I::matOverride,
            "Per-instance material override. Only fields whose 'properties' bit is set replace the asset's "
            "defaults.");
  def_value(cls, "enabled", &I::enabled, "If False, the instance is excluded from rendering.");
  def_value(cls, "smooth", &I::smooth, "If True, generate smooth shading normals on import.");
  def_value(cls, "convertAxis", &I::convertAxis,
            "If True, convert from Z-up source data to the engine's Y-up convention on import.");
  // Hooks write_instance in as __repr__.
  def_repr(cls, write_instance);
#undef QOR_TYPE_CHECKED
}

}  // namespace qor::sdk
