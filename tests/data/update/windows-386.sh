#!/bin/sh
echo '{"arch":"386","ok":true,"os":"windows","schema":1,"version":"1.30.0"}'
