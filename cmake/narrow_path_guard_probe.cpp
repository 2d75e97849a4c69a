// What the narrow-path guard preprocesses to find the toolchain's <bits/fs_path.h>.
#include <filesystem>
