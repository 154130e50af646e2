/*
 * Instantiates both register templates for unsigned int in this unit.
 */
#include "RegisterFile.h"

template class Register<unsigned int>;
template class RegisterFile<unsigned int>;
