// vxagnss-sim: runs the driver in the simulated machine.
#include <iostream>
#include <string>
#include <vector>

#include "tools/cli.h"

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    return vxa::tools::RunCommandLine(arguments, std::cout, std::cerr);
}
