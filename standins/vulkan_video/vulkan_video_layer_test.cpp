// placeholder
#include <gtest/gtest.h>
TEST(VideoLayer, Placeholder) {}
