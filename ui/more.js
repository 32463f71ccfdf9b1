// More of the front end arrives here.
