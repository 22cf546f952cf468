// The JSON library of the fake, compiled into this one file.
#include <boost/json/src.hpp>
