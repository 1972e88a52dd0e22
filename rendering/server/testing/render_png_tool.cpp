// qor_render_png placeholder.
int main() { return 1; }
