// The check of the resources' numbers, compiled as C++ (resource_numbers_check.c).
#include "resource_numbers_check.c"
