// The product library is made of the area libraries, linked whole; this file only gives the
// shared object a translation unit of its own.
