// Shared by the rendering scene's connectivity and deformation shaders: the word layouts of the records they
// read (GPUEntity 44 words, GPUInstance 5 words, MeshVertex 12 floats, a meshlet 192 indices), the
// connectivity (8 words per vertex: deformation-record indices of the vertex's faces, 0xFFFFFFFF = empty)
// and the deformation record (two vec4 per triangle slot: area-weighted normal, area-weighted tangent).
// Every index read from a buffer is checked against the length of the buffer it addresses.
const uint kEntityWords = 44u;
const uint kEntityDeformable = 35u;
const uint kEntityMeshletCount = 40u;
const uint kEntityFirstInstance = 41u;
const uint kEntityVertexBlockCount = 42u;
const uint kEntityFirstVertexBlock = 43u;
const uint kInstanceWords = 5u;
const uint kInstanceMeshlet = 1u;
const uint kVertexFloats = 12u;
const uint kVertexNormal = 3u;
const uint kVertexUv = 6u;
const uint kVertexTangent = 8u;
const uint kMeshletIndices = 192u;
const uint kTrianglesPerMeshlet = 64u;
const uint kVertexBlock = 128u;
const uint kConnectivitySlots = 8u;
const uint kNoFace = 0xFFFFFFFFu;
