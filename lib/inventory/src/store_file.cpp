// Shared reading and writing of the JSON store files (filled in next).
