/*
 * Passes the arguments after the program name to entry and returns its exit status.
 */
#include <string>
#include <vector>

#include "entry.h"

int main(int argc, char** argv)
{
    return vevuvud::service::entry(std::vector<std::string>(argv + 1, argv + argc));
}
