// The test shaders' manifest (same form as shaders/shader_manifest.inl): packed into a library of their own in
// the build tree (gfx/test_shaders/qor_sl.slbin), never into the product's.
// It lists only these tests' shaders; the packer leaves every other id empty.
QOR_SHADER(0, test_write_buffer, "write_buffer.comp", "comp", "main", "")
QOR_SHADER(1, test_four_bindings, "four_bindings.comp", "comp", "main", "")
QOR_SHADER(2, test_image_bindings, "image_bindings.comp", "comp", "main", "")
QOR_SHADER(3, test_bindless, "bindless.comp", "comp", "main", "")
QOR_SHADER(4, test_triangle_vs, "triangle.vert", "vert", "main", "")
QOR_SHADER(5, test_triangle_fs, "triangle.frag", "frag", "main", "")
QOR_SHADER(6, test_tinted_fs, "tinted.frag", "frag", "main", "")
QOR_SHADER(7, test_trace_rgen, "trace.rgen", "rgen", "main", "")
QOR_SHADER(8, test_trace_rmiss, "trace.rmiss", "rmiss", "main", "")
QOR_SHADER(9, test_trace_rchit, "trace.rchit", "rchit", "main", "")
QOR_SHADER(10, test_ray_query, "ray_query.comp", "comp", "main", "")
