// The asset tests' shader manifest (same form as shaders/shader_manifest.inl): packed into a library of their
// own in the build tree (assets/test_shaders/qor_sl.slbin), never into the product's.
// It lists only these tests' shaders; the packer leaves every other id empty.
QOR_SHADER(0, test_ibl_probe, "ibl_probe.comp", "comp", "main", "")
QOR_SHADER(1, test_ldbn_probe, "ldbn_probe.comp", "comp", "main", "")
