console.log("lazy");
