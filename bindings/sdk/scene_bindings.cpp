// The scene registration: every record family of a scene in the order that fixes which exported enum
// member a module attribute names (material, instance, camera profile, camera, light, environment map,
// animation, light field), then SceneAsset with its six arrays and the scene file functions. A SceneAsset
// is run-owned: made during a run on that run's system allocator, unusable (never freed) once it ends.
#include "bindings/common/binding_conventions.h"
#include "bindings/common/engine_errors.h"
#include "bindings/sdk/sdk_bindings.h"
#include "core/scene_json.h"

namespace qor::sdk {
namespace {

using namespace nb::literals;
using Scene = RunOwned<SceneAsset>;
constexpr const char* kSceneTag = "SceneAsset";  // the scene file's log tag

void write_scene(ReprWriter& out, const SceneAsset& r) {
  out << "SceneAsset(version=" << r.version << ", rootFolder=";
  out.text(r.rootFolder) << ", instanceArray.size=" << r.instanceArray.size()
                         << ", lightArray.size=" << r.lightArray.size() << ", cameraArray.size="
                         << r.cameraArray.size() << ", envMapArray.size=" << r.envMapArray.size()
                         << ", animationArray.size=" << r.animationArray.size() << ")";
}

}  // namespace

void register_scene_bindings(nb::module_& m) {
  register_material_bindings(m);
  register_instance_bindings(m);
  register_camera_profile_bindings(m);
  register_camera_bindings(m);
  register_light_bindings(m);
  register_environment_map_bindings(m);
  register_animation_bindings(m);
  register_light_field_bindings(m);

  nb::class_<Scene> cls(
      m, "SceneAsset",
      "Top-level scene container holding all instances, lights, cameras, environment maps, animations and light "
      "fields.");
  cls.def(
      "__init__",
      [](Scene* self) {
        require_run(current_run());  // the arrays need the run's allocator
        new (self) Scene(run_allocator());
      },
      "Construct an empty scene using the SDK's default allocator.");
  def_value(cls, "version", &SceneAsset::version, "Scene file format version.");
  def_text(cls, "rootFolder", &SceneAsset::rootFolder,
           "Root folder used to resolve relative asset paths within the scene.");
  def_array(cls, "instance", &SceneAsset::instanceArray,
            {"Return the instance at the given index. An InstanceAsset is a renderable object placed in the scene.",
             "Replace the instance at the given index. An InstanceAsset is a renderable object placed in the scene.",
             "Resize the instance array to the given length.", "Return the number of instance entries."});
  def_array(cls, "light", &SceneAsset::lightArray,
            {"Return the light at the given index. A LightAsset is a directional, point, spot or area light source.",
             "Replace the light at the given index. A LightAsset is a directional, point, spot or area light "
             "source.",
             "Resize the light array to the given length.", "Return the number of light entries."});
  def_array(cls, "camera", &SceneAsset::cameraArray,
            {"Return the camera at the given index. A CameraAsset is a view used to render the scene.",
             "Replace the camera at the given index. A CameraAsset is a view used to render the scene.",
             "Resize the camera array to the given length.", "Return the number of camera entries."});
  def_array(cls, "env_map", &SceneAsset::envMapArray,
            {"Return the env_map at the given index. An EnvironmentMapAsset provides image-based lighting.",
             "Replace the env_map at the given index. An EnvironmentMapAsset provides image-based lighting.",
             "Resize the env_map array to the given length.", "Return the number of env_map entries."});
  def_array(cls, "animation", &SceneAsset::animationArray,
            {"Return the animation at the given index. An AnimationAsset drives the transform of a target asset "
             "over time.",
             "Replace the animation at the given index. An AnimationAsset drives the transform of a target asset "
             "over time.",
             "Resize the animation array to the given length.", "Return the number of animation entries."});
  def_array(cls, "light_field", &SceneAsset::lightFieldArray,
            {"Return the light_field at the given index. A LightFieldAsset is a captured radiance field placed in "
             "the scene.",
             "Replace the light_field at the given index. A LightFieldAsset is a captured radiance field placed in "
             "the scene.",
             "Resize the light_field array to the given length.", "Return the number of light_field entries."});
  def_repr(cls, write_scene);

  // The reader merges into the scene it is given; on failure the scene is left exactly as it was. An export
  // that fails raises (ValueError for a value the file cannot hold, OSError for the file) with the engine's
  // message and leaves any existing file untouched: the text is built first, then replaces the file whole.
  m.def(
      "import_scene_file",
      [](std::string_view path, Scene& scene) {
        const std::string file = checked_path(path);
        require_file_thread();
        require_run(scene.run);
        return read_scene_json_file(file.c_str(), scene);
      },
      "path"_a, "scene"_a, "Load a JSON scene file from 'path' into the given SceneAsset. Returns True on success.");
  m.def(
      "export_scene_file",
      [](std::string_view path, const Scene& scene) {
        const std::string file = checked_path(path);
        require_file_thread();
        require_run(scene.run);
        String text(run_allocator());
        {
          EngineErrorCapture capture;
          if (!write_scene_json(scene, text, true))
            raise_engine_error(PyExc_ValueError, capture, "Cannot write the scene.");
        }
        write_text_file(file.c_str(), text, kSceneTag);
      },
      "path"_a, "scene"_a, "Serialize 'scene' to JSON and write it to 'path'.");
}

}  // namespace qor::sdk
