// A terminal file that reaches into the files through angle brackets.
#include <files/sftp_client.hpp>
