#include <gtest/gtest.h>
#include "formats/picture.h"
TEST(GifWriter, Builds) {}
